// The write-acknowledgement time-out is read from the environment once per process, so each
// value is checked in a child process: this binary re-runs itself with the variable set and only
// the (otherwise disabled) child test selected.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "robstride_test_rig.hpp"

extern char** environ;

namespace {

using namespace robstride_test;
using namespace motor_vendor_robstride;

constexpr const char* kVar = "QUILLOMARIN_ROBSTRIDE_WRITE_ACK_TIMEOUT_MS";
constexpr const char* kExpectVar = "QM_ROBSTRIDE_CHILD_EXPECT_ACK_MS";

struct ChildRun {
  int exit_code;
  std::string output;
};

// Runs this executable's child test with `value` as the variable (unset when null).
ChildRun run_child(const char* value, uint64_t expect_ms) {
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return {-1, "readlink failed"};
  self[n] = '\0';

  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string_view s(*e);
    if (s.starts_with(std::string(kVar) + "=") || s.starts_with(std::string(kExpectVar) + "=")) continue;
    env.emplace_back(s);
  }
  if (value) env.push_back(std::string(kVar) + "=" + value);
  env.push_back(std::string(kExpectVar) + "=" + std::to_string(expect_ms));
  std::vector<char*> envp;
  for (auto& s : env) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::string a0 = self, a1 = "--gtest_also_run_disabled_tests",
              a2 = "--gtest_filter=RobstrideWriteAckChild.DISABLED_Behaviour", a3 = "--gtest_color=no";
  char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), nullptr};

  char path[] = "/tmp/qm_robstride_child_XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return {-1, "mkstemp failed"};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fd, 1);
  posix_spawn_file_actions_adddup2(&fa, fd, 2);
  pid_t pid;
  const int rc = posix_spawn(&pid, self, &fa, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&fa);
  close(fd);
  if (rc != 0) {
    unlink(path);
    return {-1, "posix_spawn failed"};
  }
  int status = 0;
  waitpid(pid, &status, 0);
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  unlink(path);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ss.str()};
}

TEST(RobstrideWriteAck, ValueIsReadOncePerProcess) {
  struct Case {
    const char* value;  // null: unset
    uint64_t ack_ms;
  };
  const Case kCases[] = {
      {nullptr, 0}, {"", 0},  {"0", 0},       {"+", 0},      {" 50", 0},
      {"50 ", 0},   {"abc", 0}, {"-50", 0},   {"18446744073709551616", 0},
      {"+50", 50},  {"200", 200},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value ? std::string("\"") + c.value + "\"" : std::string("unset"));
    const ChildRun r = run_child(c.value, c.ack_ms);
    EXPECT_EQ(r.exit_code, 0) << r.output;
    // A filter that matched nothing would also exit 0.
    EXPECT_NE(r.output.find("[  PASSED  ] 1 test."), std::string::npos) << r.output;
  }
}

// Run only as a child: the variable is set as the parent chose and nothing has written yet.
TEST(RobstrideWriteAckChild, DISABLED_Behaviour) {
  const char* expect = std::getenv(kExpectVar);
  ASSERT_NE(expect, nullptr);
  const auto ack = std::chrono::milliseconds(std::strtoull(expect, nullptr, 10));
  const std::vector<std::string> write_frames_for_0x11 = {
      "x12001101#28 70 00 00 0A 00 00 00", "x1200FD01#28 70 00 00 0A 00 00 00",
      "x1200FF01#28 70 00 00 0A 00 00 00", "x1200FE01#28 70 00 00 0A 00 00 00"};

  {
    // Writes of every type to an answering motor.
    Rig rig(1, 0x11);
    rig.sim->set_param_u16(0x7026, 0);
    rig.sim->set_param_u32(0x7028, 0);
    rig.sim->set_param_f32(0x7016, 0);
    struct Case {
      uint16_t index;
      ParameterValue value;
      uint32_t raw;
      const char* frame;
    };
    const Case kCases[] = {
        {0x7005, ParameterValue::I8(-2), 0xFE, "x12001101#05 70 00 00 FE 00 00 00"},
        {0x7029, ParameterValue::U8(9), 9, "x12001101#29 70 00 00 09 00 00 00"},
        {0x7026, ParameterValue::U16(0xCAFE), 0xCAFE, "x12001101#26 70 00 00 FE CA 00 00"},
        {0x7028, ParameterValue::U32(0xDEADBEEF), 0xDEADBEEF, "x12001101#28 70 00 00 EF BE AD DE"},
        {0x7016, ParameterValue::F32(1.0f), 0x3F800000, "x12001101#16 70 00 00 00 00 80 3F"},
    };
    for (const auto& c : kCases) {
      SCOPED_TRACE(c.frame);
      rig.hub->clear_log();
      const uint64_t before = rig.motor->status_count();
      ASSERT_TRUE(rig.motor->write_parameter(c.index, c.value));
      if (ack.count() > 0) {
        EXPECT_GT(rig.motor->status_count(), before);  // returned on the ack
      }
      EXPECT_EQ(rig.sent(), std::vector<std::string>{c.frame});
      EXPECT_EQ(rig.sim->param(c.index)->raw, c.raw);
    }
  }
  EXPECT_EQ(write_ack_timeout(), ack);

  // Changing the environment now has no effect.
  setenv(kVar, ack.count() > 0 ? "0" : "50", 1);
  EXPECT_EQ(write_ack_timeout(), ack);

  // A silent motor: unacknowledged writes go out once; acknowledged ones try every host.
  Rig rig(1, 0x11);
  rig.sim->set_silent(true);
  const auto t0 = Clock::now();
  auto r = rig.motor->write_parameter(0x7028, ParameterValue::U32(10));
  const double took = ms_since(t0);
  if (ack.count() == 0) {
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(rig.sent(), std::vector<std::string>{write_frames_for_0x11[0]});
    EXPECT_LT(took, 1000.0);
  } else {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), motor_core::MotorErrorKind::Timeout);
    EXPECT_EQ(r.error().text(), "control ack timeout: comm_type=18");
    EXPECT_EQ(rig.sent(), write_frames_for_0x11);
    const double per_host = std::max<double>(120.0, static_cast<double>(ack.count()));
    EXPECT_GE(took, 4 * per_host);
    EXPECT_LT(took, 4 * per_host + kSlack);
  }
}

}  // namespace
