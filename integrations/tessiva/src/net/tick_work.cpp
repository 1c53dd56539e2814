// The tick's actions on the session and their texts.
#include "tessiva/net/tick_work.hpp"

#include "tessiva/protocol/envelope.hpp"

namespace tessiva::net {

// Runs one tick: re-applies the active command, then builds the state and parameter snapshots when
// their counters reach a multiple of their dividers; each failure becomes a failure text and the
// tick goes on.
std::vector<std::string> run_tick(session::SessionCtx& session, Streams& streams) {
  std::vector<std::string> out;
  if (session.has_active()) {
    auto r = session.apply_active();
    if (!r) {
      // A failing active command is cleared so it is not retried on every later tick.
      session.clear_active();
      out.push_back(protocol::tick_failure_text("active_tick", std::move(r.error())));
    }
  }
  if (streams.state && session.has_motor()) {
    ++streams.state_ticks;
    if (streams.state_ticks % kStateStreamDivider == 0) {
      auto s = session.build_state_snapshot();
      out.push_back(s ? protocol::push_text("state", std::move(*s)) : protocol::tick_failure_text("state_tick", std::move(s.error())));
    }
  }
  ops::ParamStream& params = streams.params;
  if (params.enabled && session.has_motor()) {
    ++params.count;
    // A zero every_ticks never fires, which also keeps the modulo from dividing by zero.
    if (params.every_ticks != 0 && params.count % params.every_ticks == 0) {
      auto s = session.build_param_snapshot(params.ids, params.timeout_ms);
      if (s) {
        const std::string_view type = session.param_push_type();
        out.push_back(protocol::push_text(type, std::move(*s)));
      } else {
        out.push_back(protocol::tick_failure_text("param_tick", std::move(s.error())));
      }
    }
  }
  return out;
}

// Idle means run_tick would add nothing: no active command, and either no motor or both streams
// off.
bool tick_is_idle(const session::SessionCtx& session, const Streams& streams) {
  if (session.has_active()) return false;
  return !session.has_motor() || (!streams.state && !streams.params.enabled);
}

}  // namespace tessiva::net
