// Copies OpenZL's headers, as openzl-sys exports them, to a folder the C++
// build names in VORN_OPENZL_INCLUDE_OUT, so CMake can compile against them.
use std::path::{Path, PathBuf};

fn copy_tree(from: &Path, to: &Path) {
    std::fs::create_dir_all(to).unwrap();
    for entry in std::fs::read_dir(from).unwrap() {
        let entry = entry.unwrap();
        let target = to.join(entry.file_name());
        if entry.file_type().unwrap().is_dir() {
            copy_tree(&entry.path(), &target);
        } else {
            std::fs::copy(entry.path(), target).unwrap();
        }
    }
}

fn main() {
    println!("cargo:rerun-if-env-changed=VORN_OPENZL_INCLUDE_OUT");
    let include = PathBuf::from(std::env::var("DEP_OPENZL_INCLUDE").expect("openzl-sys exports its include folder"));
    if let Some(out) = std::env::var_os("VORN_OPENZL_INCLUDE_OUT") {
        copy_tree(&include, Path::new(&out));
    }
}
