/*
 * Builds the window's UiState and runs its slow jobs on detached threads: the system check, the
 * update check and the download. Each job thread captures a shared_ptr to its slot and writes
 * under the slot's mutex, and the frame loop reads copies back through the accessors here. Update
 * work moves through a state variant. A check goes from Checking to Available, UpToDate,
 * UpdateFailed or Idle. A download goes from Available to Downloading, then to Downloaded or
 * UpdateFailed.
 */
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
// Connections and Updates have no tab name here: Connections is the fallback, and Updates cannot
// be opened by tab.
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
  // An out-of-range value falls back to the first entry, Connections, instead of indexing past the
  // table.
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
  // The draft is read through state before state is moved into the record; swapping these two
  // lines would read through a moved-from pointer.
  ui->draft = make_draft(state->config_copy());
  ui->state = std::move(state);
  ui->page = page_from_tab(tab);
  ui->config_file = std::move(config_file);
  // The relay listens on the port it was started with; an edited one counts from the next start.
  ui->run_checks = [state = ui->state, port = ui->draft.config.listen_port] {
    return checks::run_checks(state->dns_probe, checks::system(port));
  };
  ui->update_settings = updates::program_settings();
  return ui;
}

std::size_t issue_count(UiState& ui) {
  // Counts under the slot's mutex because the check thread replaces results while the window reads
  // them.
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
  // exchange sets running and returns its old value, so a second call while a check runs sees true
  // and starts nothing.
  if (!ui.run_checks || ui.checks->running.exchange(true)) return false;
  // The thread holds its own copies of the slot and the runner, so it can finish after the
  // window's UiState is gone.
  std::thread([slot = ui.checks, run = ui.run_checks] {
    std::vector<CheckResult> results = run();
    for (const CheckResult& r : results)
      if (r.status == checks::kNeedsFixing) log_line(fmt::format("проверка системы: {} — {}", r.title, r.detail));
    {
      std::lock_guard lock(slot->mutex);
      slot->results = std::move(results);
    }
    // running is cleared only after the results are stored, so once it reads false the new results
    // are already in the slot.
    slot->running.store(false);
  }).detach();
  return true;
}

std::optional<std::string> update_offer(UiState& ui) {
  std::lock_guard lock(ui.updates->mutex);
  if (const auto* available = std::get_if<updates::Available>(&ui.updates->state)) return available->offer.version;
  return std::nullopt;
}

updates::UpdateState update_state(UiState& ui) {
  std::lock_guard lock(ui.updates->mutex);
  return ui.updates->state;
}

bool start_update_check(UiState& ui, bool manual) {
  {
    // Checking is set inside the same lock as the test, so two quick calls cannot both start a
    // thread.
    std::lock_guard lock(ui.updates->mutex);
    const auto& state = ui.updates->state;
    if (std::holds_alternative<updates::Checking>(state) || std::holds_alternative<updates::Downloading>(state) ||
        std::holds_alternative<updates::Downloaded>(state))
      return false;
    ui.updates->state = updates::Checking{};
  }
  std::thread([slot = ui.updates, settings = ui.update_settings, manual] {
    updates::CheckOutcome outcome = updates::check(settings, !manual);
    updates::UpdateState next = updates::Idle{};
    // An offer becomes Available either way. For a manual check, no newer version gives UpToDate
    // and any other outcome gives its failure text. An automatic check that finds nothing ends in
    // Idle.
    if (auto* offer = std::get_if<updates::Offer>(&outcome))
      next = updates::Available{std::move(*offer)};
    else if (manual && std::holds_alternative<updates::NoNewer>(outcome))
      next = updates::UpToDate{};
    else if (manual)
      next = updates::UpdateFailed{std::get<Failure>(outcome).text};
    std::lock_guard lock(slot->mutex);
    slot->state = std::move(next);
  }).detach();
  return true;
}

void check_for_update_when_due(UiState& ui, std::chrono::system_clock::time_point now) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // now is turned into whole seconds since the epoch before being compared with the last check
  // time read from the state file.
  if (updates::check_due(updates::last_check(ui.update_settings.state_file), seconds)) start_update_check(ui, false);
}

bool start_update_download(UiState& ui) {
  updates::Offer offer;
  {
    std::lock_guard lock(ui.updates->mutex);
    const auto* available = std::get_if<updates::Available>(&ui.updates->state);
    if (!available) return false;
    // The offer is copied out under the lock, so the download thread works without the lock and
    // takes it again only to store the outcome.
    offer = available->offer;
    ui.updates->progress.reset();
    ui.updates->state = updates::Downloading{offer};
  }
  std::thread([slot = ui.updates, settings = ui.update_settings, offer = std::move(offer)] {
    auto installer = updates::download(settings, offer.url, offer.sha256, slot->progress);
    std::lock_guard lock(slot->mutex);
    if (installer)
      slot->state = updates::Downloaded{std::move(*installer), offer.sha256};
    else
      slot->state = updates::UpdateFailed{installer.error()};
  }).detach();
  return true;
}

void postpone_update(UiState& ui) {
  std::lock_guard lock(ui.updates->mutex);
  if (std::holds_alternative<updates::Available>(ui.updates->state)) ui.updates->state = updates::Idle{};
}

void skip_update(UiState& ui) {
  std::lock_guard lock(ui.updates->mutex);
  const auto* available = std::get_if<updates::Available>(&ui.updates->state);
  if (!available) return;
  updates::set_skipped(ui.update_settings.state_file, available->offer.version);
  ui.updates->state = updates::Idle{};
}

// Sets the flag without the slot's mutex; the download thread was handed this same progress object
// and reads it while fetching.
void cancel_update(UiState& ui) { ui.updates->progress.cancel = true; }

bool start_installer_when_downloaded(UiState& ui) {
  std::lock_guard lock(ui.updates->mutex);
  const auto* downloaded = std::get_if<updates::Downloaded>(&ui.updates->state);
  if (!downloaded) return false;
  auto started = updates::run_installer(downloaded->installer, downloaded->sha256);
  if (started) return true;
  // A failed start leaves UpdateFailed, so the frame loop does not retry the same installer on the
  // next frame. A successful start keeps the state at Downloaded.
  ui.updates->state = updates::UpdateFailed{started.error()};
  return false;
}

}  // namespace ui
