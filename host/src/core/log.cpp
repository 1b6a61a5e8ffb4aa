#include "core/log.hpp"
// placeholder: replaced by the logging implementation
namespace pondle::log {
bool filter_log_record(Level, std::string_view, std::string_view) { return true; }
void init(const std::filesystem::path&) {}
void set_webview_sink(WebviewSink) {}
void shutdown() {}
void write(Level, std::string_view, std::string_view) {}
}
