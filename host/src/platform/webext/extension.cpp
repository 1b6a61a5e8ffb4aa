// Loaded by WebKit into every web process of the application's context.
#include <dlfcn.h>
#include <webkit2/webkit-web-extension.h>

#include "platform/webext/tuning.hpp"

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension*) {
    pondle::webext::tune_allocator([](const char* name) { return dlsym(RTLD_DEFAULT, name); });
}
