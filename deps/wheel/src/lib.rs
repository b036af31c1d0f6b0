// Nothing to compile: the build script reports where the libraries landed.
