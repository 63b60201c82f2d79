// The host's hold on its terminal sessions and the sink through which their
// readers report.
#include "vorlith_host/runtime.hpp"
#include "vorlith_host/services.hpp"
#include "vorlith_pty/manager.hpp"

namespace vorlith_host {
namespace {

class OutputEventSink final : public vorlith_pty::EventSink {
 public:
  explicit OutputEventSink(router::SharedOutput output) : output_(std::move(output)) {}
  void emit(std::string_view event_name, const std::optional<std::string>& payload) override {
    runtime::emit_host_event(*output_, event_name, payload);
  }

 private:
  router::SharedOutput output_;
};

}  // namespace

PtySessions::PtySessions() = default;
PtySessions::~PtySessions() = default;

vorlith_pty::PtyManager& PtySessions::manager() {
  if (!manager_) manager_ = std::make_unique<vorlith_pty::PtyManager>();
  return *manager_;
}

vorlith_pty::SharedEventSink terminal_event_sink(router::SharedOutput output) {
  return std::make_shared<OutputEventSink>(std::move(output));
}

}  // namespace vorlith_host
