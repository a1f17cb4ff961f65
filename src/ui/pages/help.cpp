// The help page: what the router needs, what to do when something is off,
// the programs treated as browsers and where the log is.

#include <imgui.h>

#include <array>
#include <string>

#include "log.h"
#include "paths.h"
#include "platform/desktop.h"
#include "ui/fonts.h"
#include "ui/pages.h"
#include "ui/rules_edit.h"
#include "ui/theme.h"
#include "ui/widgets.h"

namespace ui {

namespace {

// A numbered entry: both fields point at string literals, so an Item owns nothing and the arrays
// below can be constexpr.
struct Item {
  const char* title;
  const char* text;
};

// Shown in this order; each entry's circle shows its index plus one, so reordering the entries
// renumbers them on screen.
constexpr std::array<Item, 4> kBeforeStart{{
    {"Шифрование DNS выключено",
     "Иначе Windows узнаёт адреса сайтов мимо Quillmesh, и правила по сайтам не срабатывают."},
    {"IPv6 на подключении выключен",
     "Quillmesh перехватывает соединения по IPv4; для обычной работы сайтов это ничего не меняет."},
    {"Работает один перехватчик трафика",
     "Другие программы, перенаправляющие весь трафик или включающие системный прокси, и прокси-расширения "
     "браузера спорят с Quillmesh за соединения."},
    {"Антивирус",
     "Если антивирус задержал компонент перехвата WinDivert64.sys (у него цифровая подпись разработчика), "
     "добавьте папку программы в исключения и переустановите её."},
}};

// Numbered from 1 in the same way as the list above.
constexpr std::array<Item, 4> kTroubles{{
    {"Индикатор слева внизу красный",
     "Свой туннель: проверьте в «Настройках» имя сервера, порт и пароль. Внешний прокси: убедитесь, что он "
     "запущен и порт совпадает, при необходимости включите поиск порта."},
    {"Сайт из правила открывается напрямую",
     "Посмотрите на вкладке «Соединения», по какому правилу пошло соединение. Шаблон вида ||example.com "
     "охватывает и все поддомены сайта."},
    {"Правила по сайтам не срабатывают вовсе",
     "Откройте «Проверку системы»: чаще всего причина — шифрование DNS или IPv6."},
    {"Что-то сломалось после сна или смены сети", "Закройте Quillmesh через значок в трее и запустите снова."},
}};

// The paragraph above the list of browser programs in the "Браузеры" card.
constexpr const char* kBrowsersText =
    "Для браузеров Quillmesh сам подставляет адреса сайтов из правил и отключает HTTP/3 (QUIC): по нему браузер "
    "ушёл бы мимо правил, а без него просто переходит на обычное соединение. Прокси-расширения в браузере "
    "выключите — или снимите «Браузеры» в настройках, если сайтами должно управлять расширение.";

// A numbered circle with the item's title and text beside it.
void numbered_item(std::size_t number, const Item& item) {
  const Theme& t = theme();
  // The position is taken before Dummy so the circle and digit can be drawn over the square that
  // Dummy reserves. Draw-list calls do not move the layout cursor.
  const ImVec2 pos = ImGui::GetCursorScreenPos();
  ImGui::Dummy(ImVec2(t.number_cell, t.number_cell));
  ImDrawList* draw = ImGui::GetWindowDrawList();
  // The centre of the square cell: with number_cell 24 it lies 12 px right of and 12 px below the
  // cell's top left corner.
  const ImVec2 centre(pos.x + t.number_cell / 2.0f, pos.y + t.number_cell / 2.0f);
  draw->AddCircleFilled(centre, t.number_circle, packed(t.number_fill));
  const std::string label = std::to_string(number);
  const ImVec2 ts = text_size(label, t.number_size);
  ImFont* f = font(t.number_size);
  // The digit is centred by moving back half its measured size from the circle's centre on each
  // axis.
  draw->AddText(f, f->FontSize, ImVec2(centre.x - ts.x / 2.0f, centre.y - ts.y / 2.0f), packed(t.accent),
                label.c_str());
  ImGui::SameLine(0.0f, t.spacing_x);
  // The group keeps the title and text together to the right of the number, so wrapped lines do
  // not fall back under the circle.
  ImGui::BeginGroup();
  text_wrapped(item.title, t.text, t.body_size);
  text_wrapped(item.text, t.text_muted, t.body_size);
  ImGui::EndGroup();
  space(t.item_gap);
}

template <std::size_t N>
void numbered_items(const std::array<Item, N>& items) {
  // Numbers start at 1, not at the array index.
  for (std::size_t i = 0; i < N; ++i) numbered_item(i + 1, items[i]);
}

}  // namespace

// Button clicks are only recorded in flags while the child region is drawn. The page switch and
// the folder opening happen after EndChild.
void help_page(UiState& ui, const Snapshot&) {
  const Theme& t = theme();
  page_header(ui.page, {});
  bool to_checks = false, open_log_folder = false;
  // The same path is shown in the log card and used for the folder to open.
  const std::filesystem::path& log_file = log_path();

  ImGui::BeginChild("help", ImVec2(0, body_height()));
  {
    SectionCard card("before", "Перед началом работы");
    numbered_items(kBeforeStart);
    space(t.help_button_gap);
    to_checks = button("Проверить эти настройки");
    card.end();
  }
  space(t.section_gap);
  {
    SectionCard card("browsers", "Браузеры");
    text_wrapped(kBrowsersText, t.text, t.body_size);
    space(t.help_button_gap);
    // The list comes from the working copy in ui.draft, so unsaved edits already show here.
    text_wrapped("Считаются браузерами: " + join_list(ui.draft.config.browser_processes), t.text_muted,
                 t.small_size);
    card.end();
  }
  space(t.section_gap);
  {
    SectionCard card("troubles", "Если что-то не работает");
    numbered_items(kTroubles);
    card.end();
  }
  space(t.section_gap);
  {
    SectionCard card("log", "Журнал работы");
    text_wrapped(utf8_of(log_file), t.text_muted, t.small_size);
    space(t.help_button_gap);
    open_log_folder = button("Открыть папку");
    ImGui::SameLine(0.0f, t.spacing_x);
    const float small_h = font(t.small_size)->FontSize;
    // This centres the small text on a button row: with row_height 32 and a 14 px font, the cursor
    // moves down 9 px.
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + (t.row_height - small_h) / 2.0f);
    text("Если пишете в поддержку, приложите этот файл.", t.text_muted, t.small_size);
    card.end();
  }
  ImGui::EndChild();

  // The page changes only after the child region is closed, so this frame's layout is finished
  // first.
  if (to_checks) ui.page = Page::Checks;
  // A bare file name has no parent path, and then there is no folder to open.
  if (open_log_folder && log_file.has_parent_path()) platform::open_folder(log_file.parent_path());
}

}  // namespace ui
