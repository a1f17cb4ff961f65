#include "ui/ui_state.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include <thread>

#include "log.h"
#include "state.h"

namespace ui {

namespace {

constexpr std::array<PageText, kPageCount> kPages{{
    {"Соединения", "Куда пошло каждое соединение и по какому правилу."},
    {"Подсказки", "Соединения, которые ушли напрямую и остались без ответа, — кандидаты в правила."},
    {"Правила",
     "Проверяются сверху вниз, срабатывает первое совпавшее. Изменения вступают в силу после "
     "«Сохранить»."},
    {"Настройки", "Промежуточный узел, поведение перехвата и запуск."},
    {"Проверка системы",
     "Настройки Windows, из-за которых трафик может идти мимо правил. Проверяется при каждом "
     "запуске."},
    {"Справка", "Коротко: что нужно для работы и что делать, если что-то не так."},
    {"Обновления", ""},
}};

struct TabName {
  std::string_view name;
  Page page;
};
constexpr std::array<TabName, 5> kTabs{{
    {"suggestions", Page::Suggestions},
    {"rules", Page::Rules},
    {"settings", Page::Settings},
    {"checks", Page::Checks},
    {"help", Page::Help},
}};

}  // namespace

const PageText& page_text(Page page) {
  const auto index = static_cast<std::size_t>(page);
  return kPages[index < kPageCount ? index : 0];
}

Page page_from_tab(const std::optional<std::string>& tab) {
  if (!tab) return Page::Connections;
  for (const TabName& t : kTabs)
    if (*tab == t.name) return t.page;
  return Page::Connections;
}

std::unique_ptr<UiState> make_ui_state(std::shared_ptr<SharedState> state,
                                       const std::optional<std::string>& tab,
                                       std::filesystem::path config_file) {
  auto ui = std::make_unique<UiState>();
  ui->draft = make_draft(state->config_copy());
  ui->state = std::move(state);
  ui->page = page_from_tab(tab);
  ui->config_file = std::move(config_file);
  ui->run_checks = [state = ui->state] { return checks::run_checks(state->dns_probe, checks::system()); };
  return ui;
}

std::size_t issue_count(UiState& ui) {
  std::lock_guard lock(ui.checks->mutex);
  if (!ui.checks->results) return 0;
  return static_cast<std::size_t>(std::count_if(ui.checks->results->begin(), ui.checks->results->end(),
                                                [](const CheckResult& r) { return r.status == checks::kNeedsFixing; }));
}

std::optional<std::vector<CheckResult>> check_results(UiState& ui) {
  std::lock_guard lock(ui.checks->mutex);
  return ui.checks->results;
}

bool start_system_check(UiState& ui) {
  if (!ui.run_checks || ui.checks->running.exchange(true)) return false;
  std::thread([slot = ui.checks, run = ui.run_checks] {
    std::vector<CheckResult> results = run();
    for (const CheckResult& r : results)
      if (r.status == checks::kNeedsFixing) log_line(fmt::format("проверка системы: {} — {}", r.title, r.detail));
    {
      std::lock_guard lock(slot->mutex);
      slot->results = std::move(results);
    }
    slot->running.store(false);
  }).detach();
  return true;
}

std::optional<std::string> update_offer(UiState& ui) {
  std::lock_guard lock(ui.update_mutex);
  return ui.update_offer;
}

}  // namespace ui
