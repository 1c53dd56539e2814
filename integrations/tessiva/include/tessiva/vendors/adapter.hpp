// The interface every vendor implements for the server, and the lookup that picks one by vendor.
//
// One adapter per vendor (vendors/<vendor>/adapter.cpp) holds what the server does differently
// per vendor: its bus opener, its state snapshot, the frames of its motion and active commands,
// its stop, its maintenance commands and, by leaving a slot empty, its refusals ("{op} is not
// supported for {vendor}"). The vendor's folder also holds the ops that exist for it alone, its
// scan and its ID tools. The folders sit above this interface, and above the session, scans and
// ops they use; this header names the session's and the scans' types only by the declarations
// below. adapter_for is defined by the vendor table (src/vendor_table.cpp), which declares every
// vendor's kAdapter from the list of vendors and includes no vendor's folder. ARCHITECTURE.md
// lists what adding a vendor touches.
//
// Threads: every session function runs on its connection's thread, with that connection's
// session, which nothing else touches; bus tools run on whichever thread calls them and touch no
// session. A function that acts on the bound motor is called only while the session's motor is
// this vendor's; the ops pick the adapter by the bound motor, the opener by the target.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tessiva/protocol/json_text.hpp"
#include "tessiva/protocol/motion_command.hpp"
#include "tessiva/protocol/op_entry.hpp"
#include "tessiva/protocol/op_result.hpp"
#include "tessiva/protocol/target.hpp"

// Named by reference only; defined above this layer.
namespace tessiva::session {
class SessionCtx;
}  // namespace tessiva::session
namespace tessiva::scan {
class ScanArgs;
class ProgressSender;
struct VerifyArgs;
}  // namespace tessiva::scan

namespace tessiva::vendors {

// Who opens a bus. The session and the bus tools word some refusals differently, and only the
// session puts "open bus failed: " before a driver's error; clients know both sets of texts.
enum class OpenFor : std::uint8_t { Session, Tool };

template <class T>
using Opened = std::expected<std::shared_ptr<T>, std::string>;

inline std::string_view open_failed_prefix(OpenFor who) { return who == OpenFor::Session ? "open bus failed: " : ""; }

// A driver's open result as the caller words it.
template <class R>
auto opened(R result, OpenFor who) -> std::expected<typename R::value_type, std::string> {
  if (!result) return Failure(std::string(open_failed_prefix(who)) + result.error().text());
  return std::move(*result);
}

// The serial bridge speaks only Damiao.
inline std::string dm_serial_refused(OpenFor who) {
  return who == OpenFor::Session ? "dm-serial transport is damiao-only" : "transport dm-serial is damiao-only";
}

// A float reading as the JSON number it is (widened exactly to double).
inline Json f32(float v) { return Json(static_cast<double>(v)); }

// The adapter's scan slot for a scan that reports no progress.
template <OpResult (*Scan)(const scan::ScanArgs& args, const Target& defaults)>
OpResult without_progress(const scan::ScanArgs& args, const Target& defaults, scan::ProgressSender*) {
  return Scan(args, defaults);
}

// The lists of the capabilities document. Its "ops_vendor_native" is not written here but read
// from the vendor's own rows (see ops_vendor_native below).
struct Capabilities {
  std::span<const std::string_view> transports;
  std::span<const std::string_view> modes;
  std::span<const std::string_view> ops_unified;
  // The shared ops that the document names among this vendor's "ops_vendor_native" too: those it
  // names before the vendor's own advertised rows, and those after them.
  std::span<const std::string_view> shared_native_before = {};
  std::span<const std::string_view> shared_native_after = {};
};

struct VendorAdapter {
  Vendor vendor;

  // What a target takes when it moves to this vendor from the default vendor's usual setup (see
  // carry_over_defaults). Empty model: the target keeps both (the default vendor itself).
  std::string_view moved_model;
  std::uint16_t moved_feedback_id;

  Capabilities capabilities;

  // ---- the session's bus --------------------------------------------------------------------
  // Opens the target's bus on its transport and binds the target motor (session texts). Called
  // only in standby.
  Done (*connect)(session::SessionCtx& session);

  // ---- commands to the bound motor ----------------------------------------------------------
  // A motion op ("mit", "vel", "pos_vel", "force_pos" as `op`): any mode change the vendor
  // needs (waiting up to `mode_wait` for it), then the command's frames. Refusals name `op`.
  Done (*motion)(session::SessionCtx& session, const protocol::ActiveCommand& command, std::string_view op,
                 std::chrono::milliseconds mode_wait);
  // The tick's re-send of the active command: the same frames, no mode change.
  Done (*resend)(session::SessionCtx& session, const protocol::ActiveCommand& command);
  // "stop": the vendor's way to bring the motor to rest.
  Done (*stop)(session::SessionCtx& session);

  // ---- reads --------------------------------------------------------------------------------
  // The state snapshot; the session's controller is this vendor's too.
  std::expected<Json, std::string> (*state)(session::SessionCtx& session);
  // Requests sent before "status" reads the state; null when a snapshot needs none.
  Done (*before_status)(session::SessionCtx& session);
  // "ping" on the bus; null when a ping answers without the bus. Opens the bus itself.
  OpResult (*ping)(session::SessionCtx& session, std::chrono::milliseconds timeout);
  // One register or parameter of the parameter snapshot, appended to `params` (and to `values`
  // when read); null when the vendor has no parameter stream.
  void (*read_param)(session::SessionCtx& session, std::uint16_t id, std::chrono::milliseconds timeout, Json& params,
                     Json& values);
  // The IDs a parameter stream reads by default: the full list or the realtime one; null when
  // the vendor has no parameter stream.
  std::span<const std::uint16_t> (*stream_ids)(bool full);

  // ---- maintenance; a null slot is refused with not_supported(), but for request_feedback ----
  Done (*clear_error)(session::SessionCtx& session);
  // "ensure_mode": the vendor's reading of "mode" (its own names and numbers), and the switch to
  // the mode read, waiting up to `timeout`.
  std::expected<std::uint8_t, std::string> (*parse_mode)(const Json& request);
  Done (*ensure_mode)(session::SessionCtx& session, std::uint8_t mode, std::chrono::milliseconds timeout);
  // Every vendor has it, so the slot is never null (the vendor table's test holds it to that). The
  // session's controller is this vendor's too.
  Done (*request_feedback)(session::SessionCtx& session);
  Done (*store_parameters)(session::SessionCtx& session);
  Done (*set_zero_position)(session::SessionCtx& session);
  // `ms` is the time-out the motor is given, as the client wrote it.
  OpResult (*set_can_timeout_ms)(session::SessionCtx& session, std::uint32_t ms);

  // ---- bus tools (own buses from the session's target; no session) --------------------------
  // A scan of this vendor opens a controller whose polling thread would compete with the
  // session's own on the same bus, so the session's bus of this vendor is closed first.
  bool scan_shares_bus;
  // A scan that reports its steps to `progress` (which may be null) runs on a thread of its own
  // beside its connection; the others ignore it. A scan reads its fields from `args` (a scan
  // request, or one item of a batch scan).
  bool scan_reports_progress = false;
  OpResult (*scan)(const scan::ScanArgs& args, const Target& defaults, scan::ProgressSender* progress);
  OpResult (*verify)(const Json& request, const Target& defaults, const scan::VerifyArgs& args);
  // Null when the vendor's IDs cannot be changed from here.
  OpResult (*set_id)(const Json& request, const Target& defaults, Transport transport);

  // ---- the ops only this vendor has, as rows of the op index (ops/op_index.hpp) --------------
  std::span<const OpEntry> ops = {};
  // "set_active_report": switches the motor's own periodic reports; null: refused.
  Done (*set_active_report)(session::SessionCtx& session, bool enabled) = nullptr;
  // The push type of this vendor's parameter snapshots; empty: "motor_params".
  std::string_view param_push_type = {};
};

const VendorAdapter& adapter_for(Vendor vendor);

// The capabilities document's "ops_vendor_native" of a vendor: its adapter's shared_native_before,
// the names of its own rows marked Advertised::Yes in row order, then shared_native_after. The list
// is published as it stands, so it is read from the rows rather than kept beside them: an own op
// is named there only by saying so in its row.
std::vector<std::string_view> ops_vendor_native(const VendorAdapter& adapter);

// The vendors with a parameter stream, for refusals: "a and b", "a, b and c".
std::string param_stream_vendors();

// The model texts of the default vendor's usual motor: "4340" and "4340P", exactly (case and
// blanks count). Another vendor's target or scan that still names one takes its own model.
bool names_default_vendor_model(std::string_view model);

// A target set up for the default vendor's usual motor (names_default_vendor_model, feedback ID
// 0x11) that moves to `vendor` takes that vendor's `moved_model` and `moved_feedback_id` instead.
void carry_over_defaults(Vendor vendor, std::string& model, std::uint16_t& feedback_id);

}  // namespace tessiva::vendors
