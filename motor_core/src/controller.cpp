#include "motor_core/controller.hpp"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include "motor_core/log_line.hpp"
#include "motor_core/text.hpp"

namespace motor_core {

using namespace std::chrono_literals;

std::optional<uint64_t> env_u64(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr) return std::nullopt;
  return parse_unsigned_decimal(text);
}

// ---- TxPacedBus -------------------------------------------------------------------------------

Status TxPacedBus::send(const CanFrame& frame) {
  const uint64_t gap = gap_ns_->load();
  if (gap == 0) return inner_->send(frame);
  {
    auto g = last_send_.lock();
    if (!g) return fail(g.error());
    // The lock is held through the sleep so that concurrent senders are released one gap apart.
    if (auto& last = **g) {
      const auto due = *last + std::chrono::nanoseconds(gap);
      const auto now = std::chrono::steady_clock::now();
      if (now < due) std::this_thread::sleep_for(due - now);
    }
    **g = std::chrono::steady_clock::now();
  }
  return inner_->send(frame);
}

Result<std::optional<CanFrame>> TxPacedBus::recv(std::chrono::nanoseconds timeout) { return inner_->recv(timeout); }
Status TxPacedBus::shutdown() { return inner_->shutdown(); }

// ---- CoreController ---------------------------------------------------------------------------

CoreController::CoreController(CanBusPtr bus)
    : devices_(std::make_shared<Guarded<DeviceMap>>("devices")),
      recv_lock_(std::make_shared<NamedMutex>("recv")),
      tx_gap_ns_(std::make_shared<std::atomic<uint64_t>>(0)),
      running_(std::make_shared<std::atomic<bool>>(false)) {
  if (auto us = env_u64("QUILLOMARIN_TX_GAP_US")) {
    // Saturate instead of wrapping: an absurd gap still means "pace", never "no pacing".
    const uint64_t ns = *us > UINT64_MAX / 1000 ? UINT64_MAX : *us * 1000;
    tx_gap_ns_->store(ns);
    tx_gap_from_env_ = true;
  }
  bus_ = std::make_shared<TxPacedBus>(std::move(bus), tx_gap_ns_);
}

CoreController::~CoreController() { (void)stop_polling_thread(); }

Status CoreController::add_device(MotorDevicePtr device) {
  const uint16_t key = device->motor_id();
  std::size_t size;
  {
    auto g = devices_->lock();
    if (!g) return fail(g.error());
    if ((*g)->contains(key))
      return fail(MotorError::invalid_argument("device with motor_id " + std::to_string(key) + " already exists"));
    (**g)[key] = std::move(device);
    size = (*g)->size();
  }
  // Several motors answering on one bus can overrun adapters that queue little; a short gap
  // between transmissions avoids lost frames. An explicit setting always wins.
  if (size >= 2 && !tx_gap_from_env_) tx_gap_ns_->store(120'000);
  return start_polling_if_needed();
}

Status CoreController::start_polling_if_needed() {
  auto start = polling_start_lock_.lock();
  if (!start) return fail(start.error());
  if (running_->load()) return {};
  // A worker that ended on a device's failure has cleared `running_` and is ending, if not gone:
  // it is joined, never detached, as a detach may race its end.
  std::optional<std::thread> old;
  {
    auto g = polling_thread_.lock();
    if (!g) return fail(g.error());
    old = std::exchange(**g, std::nullopt);
  }
  if (old && old->joinable()) old->join();
  running_->store(true);
  std::thread t;
  try {
    t = std::thread(polling_worker, running_, bus_, devices_, recv_lock_);
  } catch (...) {
    running_->store(false);
    throw;
  }
  auto g = polling_thread_.lock();
  if (!g) {
    running_->store(false);
    t.join();
    return fail(g.error());
  }
  **g = std::move(t);
  return {};
}

namespace {
// Hands the frame to the first device that claims it.
Status route(const std::vector<MotorDevicePtr>& devices, const CanFrame& frame) {
  for (const auto& d : devices) {
    if (d->accepts_frame(frame)) return d->process_feedback_frame(frame);
  }
  return {};
}

Result<std::vector<MotorDevicePtr>> snapshot(Guarded<DeviceMap>& devices) {
  auto g = devices.lock();
  if (!g) return fail(g.error());
  std::vector<MotorDevicePtr> list;
  list.reserve((*g)->size());
  for (auto& [id, d] : **g) list.push_back(d);
  return list;
}
}  // namespace

void CoreController::polling_worker(std::shared_ptr<std::atomic<bool>> running, CanBusPtr bus,
                                    std::shared_ptr<Guarded<DeviceMap>> devices,
                                    std::shared_ptr<NamedMutex> recv_lock) {
  // A device that fails with an exception ends this thread only; the locks it held are left
  // poisoned and report it, and the process keeps running.
  try {
    poll_loop(*running, *bus, *devices, *recv_lock);
  } catch (...) {
    running->store(false);
  }
}

void CoreController::poll_loop(std::atomic<bool>& running, CanBus& bus, Guarded<DeviceMap>& devices,
                               NamedMutex& recv_lock) {
  while (running.load()) {
    Result<std::optional<CanFrame>> got = std::optional<CanFrame>{};
    {
      auto g = recv_lock.lock();
      if (!g) {
        running.store(false);
        return;
      }
      // Zero time-out: never hold the transport's lock while waiting, so senders are not blocked.
      got = bus.recv(0ns);
    }
    if (!got || !*got) {
      std::this_thread::sleep_for(200us);
      continue;
    }
    const CanFrame& frame = **got;
    if (!frame.is_rx) continue;
    auto list = snapshot(devices);
    if (!list) {
      log_line("[motor_core] polling worker: devices lock poisoned, stopping");
      running.store(false);
      return;
    }
    if (auto r = route(*list, frame); !r) {
      log_line("[motor_core] polling worker: process_feedback_frame failed: " + r.error().text());
    }
  }
}

Status CoreController::poll_once_internal(CanBus& bus, Guarded<DeviceMap>& devices, NamedMutex& recv_lock) {
  auto g = recv_lock.lock();
  if (!g) return fail(g.error());
  for (;;) {
    auto got = bus.recv(0ns);
    if (!got) return fail(got.error());
    if (!*got) return {};
    const CanFrame& frame = **got;
    if (!frame.is_rx) continue;
    auto list = snapshot(devices);
    if (!list) return fail(list.error());
    if (auto r = route(*list, frame); !r) return r;
  }
}

Status CoreController::poll_feedback_once() { return poll_once_internal(*bus_, *devices_, *recv_lock_); }

Result<std::vector<MotorDevicePtr>> CoreController::sorted_devices() {
  auto list = snapshot(*devices_);
  if (!list) return list;
  std::sort(list->begin(), list->end(), [](const auto& a, const auto& b) { return a->motor_id() < b->motor_id(); });
  return list;
}

std::chrono::nanoseconds CoreController::bulk_op_gap() {
  static const std::chrono::nanoseconds gap = [] {
    if (auto ms = env_u64("QUILLOMARIN_BULK_OP_GAP_MS"))
      return std::chrono::nanoseconds(std::chrono::milliseconds(std::min<uint64_t>(*ms, 1ULL << 40)));
    return std::chrono::nanoseconds(2ms);
  }();
  return gap;
}

template <bool Enable>
Status CoreController::for_each_sorted() {
  auto list = sorted_devices();
  if (!list) return fail(list.error());
  // Enabling stops at the first motor that fails: bringing up more motors next to one in an
  // unknown state is not the safe direction. Disabling goes on to the end, since a motor left
  // enabled because its neighbour did not answer is exactly what disabling is meant to prevent;
  // the first failure is what the caller hears.
  Status first_failure;
  for (std::size_t i = 0; i < list->size(); ++i) {
    auto& d = (*list)[i];
    if (auto r = Enable ? d->enable() : d->disable(); !r) {
      if (Enable) return r;
      if (first_failure) first_failure = std::move(r);
    }
    // Take in whatever the motor answered before moving on, so its state is fresh.
    (void)poll_feedback_once();
    if (i + 1 < list->size() && bulk_op_gap().count() > 0) std::this_thread::sleep_for(bulk_op_gap());
  }
  return first_failure;
}

Status CoreController::enable_all() { return for_each_sorted<true>(); }
Status CoreController::disable_all() { return for_each_sorted<false>(); }

Status CoreController::stop_polling_thread() {
  running_->store(false);
  auto g = polling_thread_.lock();
  if (!g) return fail(g.error());
  if (auto t = std::exchange(**g, std::nullopt); t && t->joinable()) t->join();
  return {};
}

Status CoreController::shutdown() {
  if (auto r = stop_polling_thread(); !r) return r;
  (void)disable_all();
  return bus_->shutdown();
}

Status CoreController::close_bus() {
  if (auto r = stop_polling_thread(); !r) return r;
  return bus_->shutdown();
}

}  // namespace motor_core
