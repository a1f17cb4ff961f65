// The two activity pages: connections (counters, then the connections held
// now with the traffic graph, or the journal) and suggestions (destinations
// that got no answer directly).

#include <imgui.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <fmt/format.h>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ipv4.h"
#include "live.h"
#include "state.h"
#include "ui/fonts.h"
#include "ui/format.h"
#include "ui/pages.h"
#include "ui/rules_edit.h"
#include "ui/save_apply.h"
#include "ui/theme.h"
#include "ui/widgets.h"

namespace ui {

namespace {

// Only this many journal records are drawn, whatever the journal holds.
constexpr std::size_t kJournalRows = 300;

// Labels of the two views of the connections page. Each label is also the ID scope of its tab
// button, so the two must stay different.
constexpr const char* kNowTab = "Сейчас";
constexpr const char* kJournalTab = "Журнал";
constexpr const char* kFilterHint = "программа или назначение";
constexpr const char* kNothingNowTitle = "Сейчас соединений нет";
constexpr const char* kNothingNowLine = "Здесь появятся соединения, которые идут через программу.";
constexpr const char* kNothingFoundTitle = "Ничего не найдено";
constexpr const char* kNothingFoundLine = "Ни программа, ни назначение не содержат этого текста.";
constexpr const char* kDirectUnseen = "Прямые соединения, которые программа не пропускает через себя, здесь не видны.";
constexpr const char* kCloseLabel = "Закрыть";
// Live rows are sampled again at most this often. Between samples the page redraws the rows kept
// from the last sample.
constexpr auto kSamplePeriod = std::chrono::seconds(1);

// Fixed look of one connection outcome: the title of its counter card, the short word in its route
// chip, and the colour that both use.
struct OutcomeLook {
  const char* card;
  const char* chip;
  Rgb colour;
};

// Returns the look for an outcome by its numeric value. The table is built on the first call, so
// its colours are the theme's colours at that moment.
const OutcomeLook& look(Outcome outcome) {
  const Theme& t = theme();
  static const std::array<OutcomeLook, kOutcomeCount> kLooks{{
      {"В туннель", "туннель", t.outcome_proxy},
      {"Напрямую", "напрямую", t.outcome_direct},
      {"Запрещено", "запрещено", t.outcome_blocked},
      {"Не удалось", "ошибка", t.outcome_failed},
  }};
  // An outcome whose value is outside the table falls back to the table's last entry instead of
  // reading past the end.
  const auto i = static_cast<std::size_t>(outcome);
  return kLooks[i < kOutcomeCount ? i : kOutcomeCount - 1];
}

// Draws one card per outcome in a single row, each showing that outcome's count taken from the
// snapshot.
void counter_cards(const Snapshot& s) {
  const Theme& t = theme();
  // The row holds four equal cards with three gaps between them. With 800 available and a gap of
  // 8, each card is (800 - 24) / 4 = 194 wide.
  const float width = (ImGui::GetContentRegionAvail().x - 3 * t.spacing_x) / 4.0f;
  for (std::size_t i = 0; i < kOutcomeCount; ++i) {
    const OutcomeLook& l = look(static_cast<Outcome>(i));
    // Every card after the first stays on the same line, separated by the theme's horizontal
    // spacing.
    if (i != 0) ImGui::SameLine(0.0f, t.spacing_x);
    Card card(l.card, width);
    text(l.card, t.text_muted, t.small_size);
    text(std::to_string(s.counts[i]), t.text, t.counter_size, true);
    card.end(l.colour);
  }
}

// Moves the cursor down so that an item `item_h` high sits in the middle of the row.
void centre_in_row(float row_h, float item_h) {
  // The offset is clamped at zero so an item taller than the row is never pulled upward. For
  // example, a row of 28 and an item of 18 move the cursor down 5.
  ImGui::SetCursorPosY(ImGui::GetCursorPosY() + std::max(0.0f, (row_h - item_h) / 2.0f));
}

// A grid's row of muted headings.
void heading_row(std::span<const char* const> headings) {
  const Theme& t = theme();
  // One column is used per heading, in order. A grid with more columns than headings leaves its
  // last columns without a heading.
  ImGui::TableNextRow(ImGuiTableRowFlags_None);
  for (const char* heading : headings) {
    ImGui::TableNextColumn();
    text(heading, t.text_muted, t.tiny_size, true);
  }
}

// The rows both grids draw: one pitch for every row (as high as the "+"
// button), texts and route chips in the middle of it.
struct GridRow {
  const Theme& t = theme();
  float row_h = t.plus_height;
  // These are the heights centred within row_h, so text lines and chips in the same row share one
  // middle.
  float line_h = font(t.body_size)->FontSize;
  float chip_h = font(t.chip_size, true)->FontSize + 2 * t.chip_pad_y;
  // Cell padding above and below is added to get the full height a row takes. The same value is
  // given to each row and to the clipper, which relies on every row being exactly this high.
  float pitch = row_h + 2 * ImGui::GetStyle().CellPadding.y;

  void begin() const { ImGui::TableNextRow(ImGuiTableRowFlags_None, pitch); }

  void text_cell(std::string_view s, Rgb colour) const {
    ImGui::TableNextColumn();
    centre_in_row(row_h, line_h);
    text(s, colour, t.body_size);
    // A text cut by its column shows in full under the pointer.
    if (ImGui::IsItemHovered() && ImGui::GetItemRectSize().x > ImGui::GetColumnWidth())
      ImGui::SetTooltip("%.*s", static_cast<int>(s.size()), s.data());
  }

  // A UDP flow is marked beside its destination, on the same baseline.
  void destination_cell(std::string_view destination, bool udp) const {
    text_cell(destination, t.text);
    if (!udp) return;
    ImGui::SameLine();
    // The marker is moved down by the difference between the two fonts' ascents, so the smaller
    // bold text lines up with the destination's baseline.
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + font(t.body_size)->Ascent - font(t.small_size, true)->Ascent);
    text("UDP", t.text_muted, t.small_size, true);
  }

  void chip_cell(Outcome outcome) const {
    ImGui::TableNextColumn();
    // chip_h includes the chip's vertical padding, so the whole chip box is centred, not just its
    // word.
    centre_in_row(row_h, chip_h);
    chip(look(outcome).chip, look(outcome).colour);
  }
};

// Draws the grid; the host of a clicked "+" comes back.
std::optional<std::string> journal_grid(const std::vector<JournalRecord>& records,
                                        std::chrono::system_clock::time_point now) {
  const Theme& t = theme();
  std::optional<std::string> offer_clicked;
  const ImGuiTableFlags flags = ImGuiTableFlags_ScrollY | ImGuiTableFlags_NoPadOuterX;
  // When the table is not visible, BeginTable returns false and EndTable must not be called. The
  // function therefore leaves at once and reports no click.
  if (!ImGui::BeginTable("journal", 7, flags, ImVec2(0, body_height()))) return std::nullopt;
  // The first row, the headings, stays in place while the records scroll beneath it.
  ImGui::TableSetupScrollFreeze(0, 1);
  ImGui::TableSetupColumn("when", ImGuiTableColumnFlags_WidthFixed, t.when_width);
  ImGui::TableSetupColumn("program", ImGuiTableColumnFlags_WidthFixed, t.program_width);
  ImGui::TableSetupColumn("route", ImGuiTableColumnFlags_WidthFixed, t.route_width);
  ImGui::TableSetupColumn("destination", ImGuiTableColumnFlags_WidthStretch, t.destination_share);
  ImGui::TableSetupColumn("rule", ImGuiTableColumnFlags_WidthStretch, t.rule_share);
  ImGui::TableSetupColumn("volume", ImGuiTableColumnFlags_WidthFixed, t.volume_width);
  // The seventh column holds the "+" button and has no heading, which is why only six headings
  // follow.
  ImGui::TableSetupColumn("add", ImGuiTableColumnFlags_WidthFixed, t.plus_width);

  static constexpr std::array<const char*, 6> kHeadings{"КОГДА", "ПРОГРАММА", "МАРШРУТ",
                                                        "НАЗНАЧЕНИЕ", "ПРАВИЛО", "ОБЪЁМ"};
  heading_row(kHeadings);

  const GridRow grid;
  ImGuiListClipper clipper;
  // Only rows inside the visible scroll area are laid out. The clipper uses the record count and
  // the uniform pitch to stand in empty space for the rest.
  clipper.Begin(static_cast<int>(records.size()), grid.pitch);
  while (clipper.Step()) {
    for (int row = clipper.DisplayStart; row < clipper.DisplayEnd; ++row) {
      const JournalRecord& r = records[static_cast<std::size_t>(row)];
      // Using the row index as the ID keeps each row's "+" button distinct, since all of them have
      // the same label.
      ImGui::PushID(row);
      grid.begin();
      grid.text_cell(format_age(r.time, now), t.text_muted);
      grid.text_cell(r.process, t.text);
      grid.chip_cell(r.outcome);
      grid.destination_cell(r.destination, r.udp);
      // A record that carries an error shows that error in place of the rule that routed it.
      grid.text_cell(r.error ? *r.error : r.rule, t.text_muted);
      grid.text_cell(format_bytes(r.bytes_sent + r.bytes_received), t.text_muted);
      ImGui::TableNextColumn();
      // The "+" appears only where tunnel_offer gives a host; otherwise the cell stays empty.
      if (auto host = tunnel_offer(r)) {
        // The click is only recorded here. The rule is added by connections_page after the whole
        // grid is finished.
        if (button("+", ButtonKind::Plus)) offer_clicked = *host;
        if (ImGui::IsItemHovered()) ImGui::SetTooltip("Отправлять этот сайт в туннель: добавить правило");
      }
      ImGui::PopID();
    }
  }
  ImGui::EndTable();
  return offer_clicked;
}

// "Сейчас" and "Журнал" as two words, the chosen one dark and underlined in
// the accent; the filter field at the right of the same row.
void view_tabs(LiveView& v) {
  const Theme& t = theme();
  // Every element of the row is placed from this top-left corner, so the tabs and the filter share
  // one line.
  const ImVec2 row = ImGui::GetCursorScreenPos();
  const float line_h = font(t.body_size, true)->FontSize;
  float x = row.x;
  for (const auto& [label, view] : {std::pair{kNowTab, ConnectionsView::Now}, {kJournalTab, ConnectionsView::Journal}}) {
    const bool chosen = v.view == view;
    const ImVec2 size = text_size(label, t.body_size, true);
    ImGui::SetCursorScreenPos(ImVec2(x, row.y + (t.row_height - line_h) / 2.0f));
    ImGui::PushID(label);
    // An invisible button covers the word so it can be clicked. The word is drawn afterwards over
    // the same spot, which is why the cursor is set twice.
    if (ImGui::InvisibleButton("tab", ImVec2(size.x, t.row_height))) v.view = view;
    // Hover is read right after the button, while it is the last item. Together with the chosen
    // state it decides the word's colour.
    const bool hovered = ImGui::IsItemHovered();
    ImGui::PopID();
    ImGui::SetCursorScreenPos(ImVec2(x, row.y + (t.row_height - line_h) / 2.0f));
    text(label, chosen || hovered ? t.text : t.text_muted, t.body_size, true);
    // The chosen tab gets an accent bar along the bottom of the row, as wide as its word.
    if (chosen)
      ImGui::GetWindowDrawList()->AddRectFilled(ImVec2(x, row.y + t.row_height - t.view_tab_bar),
                                                ImVec2(x + size.x, row.y + t.row_height), packed(t.accent));
    x += size.x + t.view_tab_gap;
  }
  const float right = row.x + ImGui::GetContentRegionAvail().x;
  // The filter field is right-aligned: its right edge sits at the end of the available width.
  ImGui::SetCursorScreenPos(ImVec2(right - t.filter_width, row.y));
  text_field("##filter", &v.filter, t.filter_width, kFilterHint);
  // The cursor returns to the left edge under the row. The empty Dummy makes ImGui record that
  // position, so the next item starts below the tabs.
  ImGui::SetCursorScreenPos(ImVec2(row.x, row.y + t.row_height));
  ImGui::Dummy(ImVec2(0, 0));
}

// The last minute of traffic through the relay: sent and received as two
// lines over a shared scale, the current speeds above them.
void traffic_graph(const std::array<live::Point, live::kGraphPoints>& points) {
  const Theme& t = theme();
  Card card("graph");
  // The speeds shown above the graph are those of the newest point, the last one in the array.
  const live::Point& last = points.back();
  text(fmt::format("отправка {}", format_rate(last.up)), t.graph_sent, t.small_size, true);
  ImGui::SameLine(0.0f, t.spacing_x * 2);
  text(fmt::format("приём {}", format_rate(last.down)), t.graph_received, t.small_size, true);
  ImGui::SameLine(0.0f, t.spacing_x * 2);
  text("за последнюю минуту", t.text_muted, t.small_size);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float width = card.inner_width();
  // This reserves the plot area so the card grows around it. The lines are drawn into that area
  // afterwards through the draw list.
  ImGui::Dummy(ImVec2(width, t.graph_height));
  // The scale is the largest value across both series, never below 1024, so a nearly idle minute
  // does not fill the graph's height. With a peak of 512, the line reaches only half height.
  std::uint64_t top = 1024;
  for (const auto& p : points) top = std::max({top, p.up, p.down});
  ImDrawList* draw = ImGui::GetWindowDrawList();
  draw->AddLine(ImVec2(at.x, at.y + t.graph_height), ImVec2(at.x + width, at.y + t.graph_height),
                packed(t.frame_border), t.frame_border_width);
  const auto line = [&](auto pick, Rgb colour) {
    std::array<ImVec2, live::kGraphPoints> xy;
    for (std::size_t i = 0; i < points.size(); ++i) {
      // Each value becomes a fraction of the shared top, between 0 and 1, because top is at least
      // every value.
      const float share = static_cast<float>(static_cast<double>(pick(points[i])) / static_cast<double>(top));
      // Points are spread evenly, with the first at the left edge and the last at the right. With
      // 61 points, point 30 lands in the middle.
      xy[i] = ImVec2(at.x + width * static_cast<float>(i) / static_cast<float>(points.size() - 1),
                     at.y + t.graph_height * (1.0f - share));
    }
    draw->AddPolyline(xy.data(), static_cast<int>(xy.size()), packed(colour), ImDrawFlags_None, t.graph_line);
  };
  // Received is drawn first, so the sent line lies on top wherever the two cross.
  line([](const live::Point& p) { return p.down; }, t.graph_received);
  line([](const live::Point& p) { return p.up; }, t.graph_sent);
  card.end(std::nullopt);
}

// The connections held now; the id of a row whose "Закрыть" was clicked.
std::optional<std::uint64_t> live_grid(const std::vector<const live::Row*>& rows, float height) {
  const Theme& t = theme();
  std::optional<std::uint64_t> close_clicked;
  const ImGuiTableFlags flags = ImGuiTableFlags_ScrollY | ImGuiTableFlags_NoPadOuterX;
  if (!ImGui::BeginTable("live", 8, flags, ImVec2(0, height))) return std::nullopt;
  ImGui::TableSetupScrollFreeze(0, 1);
  ImGui::TableSetupColumn("program", ImGuiTableColumnFlags_WidthFixed, t.program_width);
  ImGui::TableSetupColumn("route", ImGuiTableColumnFlags_WidthFixed, t.route_width);
  ImGui::TableSetupColumn("destination", ImGuiTableColumnFlags_WidthStretch, t.destination_share);
  ImGui::TableSetupColumn("rule", ImGuiTableColumnFlags_WidthStretch, t.rule_share);
  ImGui::TableSetupColumn("open", ImGuiTableColumnFlags_WidthFixed, t.open_for_width);
  ImGui::TableSetupColumn("volume", ImGuiTableColumnFlags_WidthFixed, t.volume_width);
  ImGui::TableSetupColumn("speed", ImGuiTableColumnFlags_WidthFixed, t.speed_width);
  ImGui::TableSetupColumn("close", ImGuiTableColumnFlags_WidthFixed, t.close_width);
  // There are seven headings for eight columns; the close button's column has none.
  static constexpr std::array<const char*, 7> kHeadings{"ПРОГРАММА", "МАРШРУТ", "НАЗНАЧЕНИЕ", "ПРАВИЛО",
                                                        "ОТКРЫТО", "ОБЪЁМ", "СКОРОСТЬ"};
  heading_row(kHeadings);
  const GridRow grid;
  ImGuiListClipper clipper;
  clipper.Begin(static_cast<int>(rows.size()), grid.pitch);
  while (clipper.Step()) {
    for (int i = clipper.DisplayStart; i < clipper.DisplayEnd; ++i) {
      const live::Row& r = *rows[static_cast<std::size_t>(i)];
      // The connection id, not the row index, is used as the ID. A row therefore keeps its button
      // identity when a new sample reorders the list.
      ImGui::PushID(static_cast<int>(r.id));
      grid.begin();
      grid.text_cell(r.description.process, t.text);
      grid.chip_cell(r.description.route);
      grid.destination_cell(r.description.destination, r.description.udp);
      grid.text_cell(r.description.rule, t.text_muted);
      grid.text_cell(format_open_for(r.open_for), t.text_muted);
      grid.text_cell(format_bytes(r.up + r.down), t.text_muted);
      grid.text_cell(fmt::format("{} · {}", format_rate(r.up_rate), format_rate(r.down_rate)), t.text_muted);
      ImGui::TableNextColumn();
      // Only the id is recorded here. The close is carried out in now_view after the grid is done.
      if (button(kCloseLabel, ButtonKind::Ordinary)) close_clicked = r.id;
      ImGui::PopID();
    }
  }
  ImGui::EndTable();
  return close_clicked;
}

// "Сейчас": a fresh sample once a second, the graph, the rows that pass the
// filter, and the quiet line about direct connections.
void now_view(UiState& ui) {
  const Theme& t = theme();
  LiveView& v = ui.connections;
  const auto now = std::chrono::steady_clock::now();
  // Sampling uses steady_clock, so changes to the wall clock neither stall nor speed it up.
  if (now - v.sampled >= kSamplePeriod) {
    v.rows = ui.state->live.sample();
    v.sampled = now;
  }
  traffic_graph(ui.state->live.graph());
  space(t.after_view_tabs);
  // shown holds pointers into v.rows, so v.rows must not change while shown is in use. Filtering
  // runs every frame, so new filter text takes effect at once, between samples too.
  std::vector<const live::Row*> shown;
  for (const auto& row : v.rows)
    if (passes_filter(v.filter, row.description.process, row.description.destination)) shown.push_back(&row);
  // Height of the line about direct connections under the grid. It is taken off the grid's height
  // so that line stays visible.
  const float quiet_h = font(t.small_size)->FontSize + t.spacing_y;
  std::optional<std::uint64_t> close;
  // An empty sample and a filter that hides every row each get their own notice.
  if (v.rows.empty())
    empty_notice(kNothingNowTitle, kNothingNowLine);
  else if (shown.empty())
    empty_notice(kNothingFoundTitle, kNothingFoundLine);
  else
    close = live_grid(shown, std::max(0.0f, body_height() - quiet_h));
  text(kDirectUnseen, t.text_muted, t.small_size);
  // The sample time is reset only when the close succeeded. The zero time point is more than a
  // second old, so the next frame samples again.
  if (close && ui.state->live.close(*close)) v.sampled = {};  // the next frame shows it gone
}

// What a suggestion row offers: the pattern, and the text add to tunnel takes.
struct Offer {
  // Shown in the add button's label.
  std::string pattern;
  // Passed to add_to_tunnel when the add button is taken.
  std::string subject;
};

Offer offer_of(const Candidate& c) {
  // A candidate with a host offers a pattern built from base_name of the host, and the host itself
  // as the subject.
  if (c.host) return {"||" + base_name(*c.host), *c.host};
  const std::string dotted = ipv4::dotted_network(c.address);
  // A candidate without a host offers its address as a single-address network: a.b.c.d gives the
  // pattern a.b.c.d/32 and the subject a.b.c.d.
  return {dotted + "/32", dotted};
}

}  // namespace

void connections_page(UiState& ui, const Snapshot& s) {
  const Theme& t = theme();
  static constexpr std::array<HeaderButton, 1> kButtons{{{"Очистить журнал", ButtonKind::Ordinary}}};
  // page_header returns an optional index. Comparing it with 0 is true only when the single button
  // was clicked, and false when nothing was.
  const bool clear = page_header(ui.page, kButtons) == 0u;
  counter_cards(s);
  space(t.after_counters);
  view_tabs(ui.connections);
  space(t.after_view_tabs);
  if (ui.connections.view == ConnectionsView::Now) {
    now_view(ui);
    // The journal is cleared after now_view has drawn, so the frame is drawn from the state it
    // started with.
    if (clear) ui.state->journal.clear();
    return;
  }

  std::optional<std::string> add_host;
  // Only the newest kJournalRows records are fetched, and the filter is applied to those alone.
  // Older matching records are not searched.
  std::vector<JournalRecord> records = ui.state->journal.newest(kJournalRows);
  const std::string& filter = ui.connections.filter;
  std::erase_if(records, [&](const JournalRecord& r) { return !passes_filter(filter, r.process, r.destination); });
  // A journal that is empty overall gets the first-use notice. One whose fetched records were all
  // filtered out gets the "nothing found" notice.
  if (records.empty() && ui.state->journal.size() == 0)
    empty_notice("Пока ничего не проходило", "Соединения появятся здесь, как только программы выйдут в сеть.");
  else if (records.empty())
    empty_notice(kNothingFoundTitle, kNothingFoundLine);
  else
    add_host = journal_grid(records, s.now);

  // The clear and the added rule both run after the grid, so the records drawn this frame are not
  // changed while in use.
  if (clear) ui.state->journal.clear();
  if (add_host) add_to_tunnel(ui, *add_host);
}

void suggestions_page(UiState& ui, const Snapshot&) {
  const Theme& t = theme();
  // The header has no buttons here, so its result is not used.
  page_header(ui.page, {});
  // A copy of the candidates is held, so the indices recorded on click still point at the same
  // entries when they are acted on after the loop.
  const std::vector<Candidate> list = ui.state->suggestions.candidates();
  if (list.empty()) {
    empty_notice("Неудачных соединений не замечено",
                 "Если сайт или программа не откроется напрямую, подсказка появится здесь.");
    return;
  }

  std::optional<std::size_t> take, dismiss;
  ImGui::BeginChild("suggestions", ImVec2(0, body_height()));
  ImDrawList* draw = ImGui::GetWindowDrawList();
  for (std::size_t i = 0; i < list.size(); ++i) {
    const Candidate& c = list[i];
    const Offer offer = offer_of(c);
    ImGui::PushID(static_cast<int>(i));
    // From the second row on, a line with equal gaps above and below separates each row from the
    // one before. The Dummy reserves the line's thickness in the layout.
    if (i != 0) {
      space(t.suggestion_gap);
      const ImVec2 at = ImGui::GetCursorScreenPos();
      draw->AddLine(at, ImVec2(at.x + ImGui::GetContentRegionAvail().x, at.y), packed(t.frame_border),
                    t.frame_border_width);
      ImGui::Dummy(ImVec2(0, t.frame_border_width));
      space(t.suggestion_gap);
    }
    // The row's top-left corner and right edge, in window coordinates, are saved so the buttons
    // can be placed back on the row after the text group.
    const ImVec2 top = ImGui::GetCursorPos();
    const float right = top.x + ImGui::GetContentRegionAvail().x;
    ImGui::BeginGroup();
    const std::string where = c.host ? *c.host : ipv4::dotted_network(c.address);
    text(fmt::format("{}:{}", where, c.port), t.text, t.body_size, true);
    text(fmt::format("{}  ·  попыток: {}", c.process, c.attempts), t.text_muted, t.small_size);
    ImGui::EndGroup();
    // Height of the two text lines together, used to centre the buttons against them.
    const float text_h = ImGui::GetItemRectSize().y;

    const std::string add_label = fmt::format("Добавить {}", offer.pattern);
    const ImVec2 hide_size = button_size("Скрыть", ButtonKind::Ordinary);
    const ImVec2 add_size = button_size(add_label, ButtonKind::Primary);
    // The row is as tall as the text or the hide button, whichever is higher, and each button is
    // centred in it. With text 40 and a button 28 high, the offset is 6.
    const float row_h = std::max(text_h, hide_size.y);
    ImGui::SetCursorPos(ImVec2(right - hide_size.x, top.y + (row_h - hide_size.y) / 2.0f));
    if (button("Скрыть", ButtonKind::Ordinary)) dismiss = i;
    // The add button sits left of the hide button, separated by the horizontal spacing.
    ImGui::SetCursorPos(ImVec2(right - hide_size.x - t.spacing_x - add_size.x, top.y + (row_h - add_size.y) / 2.0f));
    if (button(add_label, ButtonKind::Primary)) take = i;
    // The cursor moves to the row's bottom-left corner and the Dummy records it, so the next row
    // starts below the row whatever the buttons' placement.
    ImGui::SetCursorPos(ImVec2(top.x, top.y + row_h));
    ImGui::Dummy(ImVec2(0, 0));
    ImGui::PopID();
  }
  ImGui::EndChild();

  // Take is checked first, so if both were set, take is acted on and dismiss is dropped.
  if (take) {
    const Candidate& c = list[*take];
    ui.state->suggestions.take(c.address, c.port);
    add_to_tunnel(ui, offer_of(c).subject);
  } else if (dismiss) {
    const Candidate& c = list[*dismiss];
    ui.state->suggestions.dismiss(c.address, c.port);
  }
}

}  // namespace ui
