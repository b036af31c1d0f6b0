// Writes where the dependencies' build scripts put their libraries and
// headers to the file named by VORN_WHEEL_DEPS_OUT, one NAME=path a line,
// for scripts/wheel.sh to hand to GDAL's CMake.
fn main() {
    println!("cargo:rerun-if-env-changed=VORN_WHEEL_DEPS_OUT");
    let Some(out) = std::env::var_os("VORN_WHEEL_DEPS_OUT") else { return };
    let mut text = String::new();
    for name in ["DEP_CURL_ROOT", "DEP_CURL_INCLUDE", "DEP_PROJ_ROOT", "DEP_SQLITE3_LIB_DIR",
                 "DEP_SQLITE3_INCLUDE", "DEP_Z_ROOT", "DEP_Z_INCLUDE", "DEP_OPENSSL_INCLUDE", "DEP_OPENSSL_ROOT",
                 "DEP_ZSTD_ROOT", "DEP_ZSTD_INCLUDE"] {
        let value = std::env::var(name).unwrap_or_default();
        text.push_str(&format!("{}={}\n", name.trim_start_matches("DEP_"), value));
    }
    std::fs::write(out, text).unwrap();
}
