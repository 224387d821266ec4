/*
 * Tests for the plugin Registry: that each refused registration leaves its contents unchanged,
 * that GetRegistry returns one instance to every thread, and that MustRegister ends the process
 * with status 2 and a message when registration fails.
 */
#include "diagnosis/core/registry.h"

#include <gtest/gtest.h>

#include <thread>

#include "fake_plugin.h"

namespace vantrel::core {
namespace {

using testing::ScriptedPlugin;

TEST(Registry, RefusalsLeaveTheRegistryAsItWas) {
  Registry r;
  EXPECT_EQ(r.Register(nullptr).Message(), "cannot register nil plugin");
  EXPECT_EQ(r.Register(std::make_shared<ScriptedPlugin>("")).Message(), "plugin name cannot be empty");
  auto first = std::make_shared<ScriptedPlugin>("dup");
  EXPECT_TRUE(r.Register(first).ok());
  EXPECT_EQ(r.Register(std::make_shared<ScriptedPlugin>("dup")).Message(), "plugin 'dup' is already registered");
  // The first plugin registered under "dup" is kept, and the refused one is not stored.
  EXPECT_EQ(r.Get("dup").first, first);
  EXPECT_EQ(r.Count(), 1u);
  auto [none, found] = r.Get("never");
  EXPECT_FALSE(found);
  EXPECT_EQ(none, nullptr);
}

TEST(Registry, ProcessRegistryIsOneAcrossThreads) {
  Registry* seen = nullptr;
  // The address is taken on another thread and compared after join. Fake then registers in the
  // process registry, so the probe is visible through that pointer.
  std::thread t([&] { seen = &GetRegistry(); });
  t.join();
  EXPECT_EQ(seen, &GetRegistry());
  testing::Fake("registry-thread-probe");
  EXPECT_TRUE(seen->Has("registry-thread-probe"));
}

TEST(RegistryDeathTest, MustRegisterStopsWithExitStatusTwo) {
  Registry r;
  ASSERT_TRUE(r.Register(std::make_shared<ScriptedPlugin>("taken")).ok());
  // EXPECT_EXIT runs the call in a child process and matches the exit code and the text written to
  // stderr.
  EXPECT_EXIT(MustRegister(r, std::make_shared<ScriptedPlugin>("taken")), ::testing::ExitedWithCode(2),
              "failed to register plugin: plugin 'taken' is already registered");
}

}  // namespace
}  // namespace vantrel::core
