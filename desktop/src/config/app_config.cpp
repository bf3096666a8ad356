/*
 * Fills an AppContext with fixed identity and window settings; the version comes from a build-time
 * macro.
 */
#include "config/app_config.hpp"

namespace kv::config {

AppContext build_generated_context() {
    AppContext ctx;
    ctx.product_name = "Kelvanore";
    ctx.identifier = "com.kelvanore.desktop";
    ctx.version = KELVANORE_VERSION;
    ctx.window = WindowConfig{"Kelvanore", 1280, 820, 960, 600, true};
    return ctx;
}

}  // namespace kv::config
