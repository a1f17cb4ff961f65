// Save and apply, and the one-click tunnel rule, over a real shared state:
// what the relay decides next, what reaches config.json, the status line.

#include "ui/save_apply.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "probe.h"
#include "relay.h"
#include "route.h"
#include "state.h"
#include "ui/ui_state.h"

namespace {

namespace fs = std::filesystem;

std::uint32_t network_order(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
  const std::array<std::uint8_t, 4> bytes{a, b, c, d};
  std::uint32_t v = 0;
  std::memcpy(&v, bytes.data(), 4);
  return v;
}

class SaveApply : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "qm-ui-apply-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    Config config;
    config.default_action = Action::direct;
    config.proxy.port = 1080;
    Rule direct_rule;
    direct_rule.name = "Банк";
    direct_rule.action = Action::direct;
    direct_rule.match.host = {"||bank.example"};
    config.rules.push_back(direct_rule);
    state_ = SharedState::create(config);
    state_->set_outbound_alive(true);
    ui_ = ui::make_ui_state(state_, std::nullopt, dir_ / "config.json");
  }
  void TearDown() override { fs::remove_all(dir_); }

  route::Decision decide(const char* host, std::uint32_t addr = network_order(203, 0, 113, 7)) {
    NatEntry entry;
    entry.process = "chrome.exe";
    entry.dest_addr = addr;
    entry.dest_port = 443;
    entry.verdict = NatVerdict::AwaitHost;
    return route::decide(*state_, entry, host ? std::optional<std::string>(host) : std::nullopt);
  }

  Config saved() {
    auto config = load_config(dir_ / "config.json");
    EXPECT_TRUE(config.ok()) << (config.ok() ? "" : config.error());
    return config.ok() ? *config : Config{};
  }

  fs::path dir_;
  std::shared_ptr<SharedState> state_;
  std::unique_ptr<ui::UiState> ui_;
};

TEST_F(SaveApply, EditedRuleDecidesTheNextConnection) {
  EXPECT_EQ(decide("wiki.partner.example").route, route::Route::Direct);
  ui_->draft.sites[0] = "||bank.example, ||partner.example";
  ui_->draft.config.rules[0].action = Action::proxy;
  ui_->draft.config.rules[0].name = "Партнёры";
  // Nothing reaches the router before the save.
  EXPECT_EQ(decide("wiki.partner.example").route, route::Route::Direct);

  ui::save_and_apply(*ui_);
  const route::Decision after = decide("wiki.partner.example");
  EXPECT_EQ(after.route, route::Route::Outbound);
  EXPECT_EQ(after.label, "Партнёры");
  EXPECT_EQ(ui_->status, "Сохранено, правила применены");
  EXPECT_EQ(saved().rules[0].match.host, (std::vector<std::string>{"||bank.example", "||partner.example"}));
  EXPECT_EQ(state_->config_copy(), ui_->draft.config);
  // The proxy port did not change: the outbound stays marked as answering.
  EXPECT_TRUE(state_->outbound_alive());
}

TEST_F(SaveApply, ChangedProxyPortIsTakenOverAndAwaitsTheProbe) {
  ui_->draft.config.proxy.port = 1081;
  ui::save_and_apply(*ui_);
  EXPECT_EQ(state_->proxy_port(), 1081);
  EXPECT_FALSE(state_->outbound_alive());
  EXPECT_EQ(saved().proxy.port, 1081);
}

// The probe's write of a found port and the page's save take turns: the
// page's newer rules are never overwritten on disk by the probe's older copy.
TEST_F(SaveApply, ASaveDuringTheProbesSlowWriteEndsWithTheNewestRecord) {
  std::promise<void> writing;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  const fs::path file = dir_ / "config.json";
  std::thread probe([&] {
    (void)relay::save_found_port(*state_, 7890, [&](const Config& copy) {
      writing.set_value();
      released.wait();  // a slow disk
      return save_config(copy, file);
    });
  });
  writing.get_future().wait();

  ui_->draft.config.rules[0].action = Action::block;
  auto page = std::async(std::launch::async, [&] { ui::save_and_apply(*ui_); });
  // Held by the probe's turn, the save cannot finish; without turns it would,
  // and the probe's copy would then land on top of it.
  (void)page.wait_for(std::chrono::seconds(1));
  release.set_value();
  probe.join();
  page.get();

  EXPECT_EQ(ui_->status, "Сохранено, правила применены");
  EXPECT_EQ(saved().rules[0].action, Action::block);
  EXPECT_EQ(saved(), state_->config_copy());
}

TEST_F(SaveApply, UnwritableFileStillPutsRulesInForce) {
  ui_->config_file = dir_ / "missing-folder" / "config.json";
  ui_->draft.config.rules[0].action = Action::block;
  ui::save_and_apply(*ui_);
  EXPECT_EQ(ui_->status.rfind("Не сохранилось: ", 0), 0u) << ui_->status;
  EXPECT_EQ(decide("www.bank.example").route, route::Route::Blocked);
  // The working copy keeps the edit for a later save.
  EXPECT_EQ(ui_->draft.config.rules[0].action, Action::block);
}

TEST_F(SaveApply, AddToTunnelByNameThenAgain) {
  ui::add_to_tunnel(*ui_, "a.b.partner.example.");
  EXPECT_EQ(ui_->status, "Добавлено правило ||partner.example");
  const route::Decision d = decide("wiki.partner.example");
  EXPECT_EQ(d.route, route::Route::Outbound);
  EXPECT_EQ(d.label, "Добавлено вручную: ||partner.example");
  ASSERT_EQ(saved().rules.size(), 2u);
  EXPECT_EQ(saved().rules[1].match.host, (std::vector<std::string>{"||partner.example"}));

  ui::add_to_tunnel(*ui_, "wiki.partner.example");
  EXPECT_EQ(ui_->status, "Правило ||partner.example уже есть");
  EXPECT_EQ(ui_->draft.config.rules.size(), 2u);
  EXPECT_EQ(state_->config_copy().rules.size(), 2u);
}

TEST_F(SaveApply, AddToTunnelByAddressMatchesWithoutAName) {
  const std::uint32_t addr = network_order(203, 0, 113, 7);
  EXPECT_EQ(decide(nullptr, addr).route, route::Route::Direct);
  ui::add_to_tunnel(*ui_, "203.0.113.7");
  EXPECT_EQ(ui_->status, "Добавлено правило 203.0.113.7/32");
  EXPECT_EQ(ui_->draft.config.rules.back().match.ip, (std::vector<std::string>{"203.0.113.7/32"}));
  EXPECT_EQ(decide(nullptr, addr).route, route::Route::Outbound);
  EXPECT_EQ(decide(nullptr, network_order(203, 0, 113, 8)).route, route::Route::Direct);
}

// Saved into the sites text, "||a,b.example" would come back as "||a" and
// "b.example": the rule would send other sites than the one clicked.
TEST_F(SaveApply, AddToTunnelRefusesANameTheSitesTextCannotCarry) {
  ui::add_to_tunnel(*ui_, "a,b.example");
  EXPECT_EQ(ui_->status, "Имя a,b.example не годится для правила");
  EXPECT_EQ(ui_->draft.config.rules.size(), 1u);
  EXPECT_EQ(state_->config_copy().rules.size(), 1u);
  EXPECT_FALSE(fs::exists(dir_ / "config.json"));
  EXPECT_EQ(decide("x.a").route, route::Route::Direct);
}

TEST_F(SaveApply, AddToTunnelReportsAFailedSave) {
  ui_->config_file = dir_ / "missing-folder" / "config.json";
  ui::add_to_tunnel(*ui_, "wiki.partner.example");
  EXPECT_EQ(ui_->status.rfind("Не сохранилось: ", 0), 0u) << ui_->status;
  EXPECT_EQ(decide("wiki.partner.example").route, route::Route::Outbound);
}

}  // namespace
