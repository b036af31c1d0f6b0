//! Links the writer's OpenZL C library (built by openzl-sys) into one static
//! archive. Nothing here is called: the C++ side uses OpenZL's C interface.

pub use openzl_sys as _openzl;
