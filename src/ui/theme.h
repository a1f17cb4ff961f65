#pragma once
// Every colour and size the window uses, in one table. Pages and cards take
// their values from here and never write a literal of their own.

#include <cstdint>

struct ImGuiStyle;

namespace ui {

struct Rgb {
  std::uint8_t r, g, b;
};

// Colour as the toolkit packs it, with alpha 0..1.
std::uint32_t packed(Rgb colour, float alpha = 1.0f);

struct Theme {
  // --- the toolkit's widgets ------------------------------------------------
  Rgb accent{47, 107, 255};
  Rgb selection_bg{208, 222, 255};
  Rgb warning{210, 120, 10};
  Rgb error{214, 64, 64};
  Rgb success{22, 150, 80};
  Rgb text{26, 34, 51};
  Rgb text_muted{102, 112, 133};
  Rgb content_fill{243, 245, 249};
  Rgb window_fill{255, 255, 255};
  float window_radius = 10;
  float menu_radius = 8;
  Rgb faint_bg{247, 249, 252};
  Rgb frame_border{226, 231, 239};
  float frame_border_width = 1;
  float highlight_border_width = 2;  // the rule the tester names
  Rgb idle_border{206, 213, 224};
  Rgb idle_fill{255, 255, 255};
  Rgb hovered_fill{244, 247, 255};
  Rgb hovered_border{140, 170, 255};
  Rgb pressed_fill{228, 236, 255};
  Rgb pressed_border{47, 107, 255};
  Rgb opened_fill{244, 247, 255};
  Rgb opened_border{140, 170, 255};
  float widget_radius = 5;
  float spacing_x = 8;
  float spacing_y = 7;
  float button_pad_x = 12;
  float button_pad_y = 5;
  float row_height = 28;
  Rgb white{255, 255, 255};
  Rgb scrollbar_grab{206, 213, 224};
  float disabled_alpha = 0.45f;
  float check_size = 18;
  float check_stroke = 2;
  float primary_hover_mix = 0.12f;  // toward white when hovered
  float primary_press_mix = 0.12f;  // toward black when pressed

  // --- text sizes ------------------------------------------------------------
  float body_size = 14;
  float title_size = 22;      // page title, strong
  float small_size = 12.5f;   // secondary lines
  float tiny_size = 11.5f;    // headings of the grid, badges, version line
  float card_text_size = 13;  // notice card text
  float counter_size = 24;    // counter cards, strong
  float chip_size = 12;       // route chips, strong
  float notice_size = 15;     // empty notice title

  // --- navigation column -------------------------------------------------------
  float nav_width = 220;
  Rgb nav_fill{16, 26, 45};
  float nav_margin_x = 12;
  float nav_margin_y = 16;
  float nav_top_space = 4;
  float logo_size = 34;
  float brand_size = 18;       // "Quillmesh", strong, white
  float brand_note_size = 11.5f;
  Rgb nav_faint{110, 124, 148};
  float nav_after_brand = 22;
  float nav_entry_height = 38;
  float nav_entry_gap = 2;
  float nav_entry_radius = 8;
  Rgb nav_selected_fill{34, 52, 88};
  Rgb nav_hovered_fill{27, 40, 66};
  Rgb nav_text{168, 180, 200};
  float nav_bar_width = 3;
  float nav_bar_height = 20;
  float nav_bar_top = 9;
  float nav_bar_radius = 2;
  float nav_label_x = 16;
  float nav_label_size = 14.5f;
  float badge_size = 11.5f;
  float badge_height = 18;
  float badge_pad = 12;  // added to the text width
  float badge_min_width = 20;
  float badge_radius = 9;
  float badge_right = 10;

  // --- status card (bottom of the navigation column) ----------------------------
  float update_button_height = 32;
  float update_button_radius = 8;
  float update_button_gap = 8;
  Rgb card_fill{27, 40, 66};
  float card_margin_x = 12;
  float card_margin_y = 10;
  float card_radius = 10;
  float dot_cell = 13;
  float dot_radius = 4.5f;
  float status_size = 12.5f;
  float server_size = 11;
  float switch_gap = 4;
  float switch_width = 40;
  float switch_height = 22;
  Rgb switch_off{70, 84, 110};
  float knob_radius = 8;
  float knob_speed = 10;  // of the slide, in widths per second
  float switch_note_size = 11.5f;
  float version_gap = 10;
  float version_size = 11.5f;
  Rgb switch_label{255, 255, 255};
  Rgb paused_note{210, 120, 10};

  // --- status bar --------------------------------------------------------------
  float status_bar_margin_x = 20;
  float status_bar_margin_y = 6;

  // --- content area ------------------------------------------------------------
  float content_margin_x = 26;
  float content_margin_top = 20;
  float content_margin_bottom = 14;
  float after_description = 14;

  // --- notice card ------------------------------------------------------------
  Rgb banner_accent{210, 120, 10};
  Rgb banner_fill{255, 246, 230};
  float notice_radius = 10;
  float notice_margin = 10;
  float notice_border_alpha = 0.45f;
  float notice_after = 12;

  // --- cards (rules, counters) ----------------------------------------------------
  float card_pad_left = 20;
  float card_pad_right = 16;
  float card_pad_y = 12;
  float card_gap = 8;
  float shadow_offset = 2;
  float shadow_blur = 8;
  float shadow_alpha = 10.0f / 255.0f;
  float strip_width = 4;
  float strip_radius = 9;
  Rgb strip_disabled{226, 231, 239};

  // --- rules page -------------------------------------------------------------
  float primary_radius = 7;
  Rgb action_proxy{47, 107, 255};
  Rgb action_direct{138, 148, 166};
  Rgb action_block{210, 120, 10};
  float rule_name_width = 280;
  float tester_program_width = 230;  // "Проверить правила" fields
  float tester_site_width = 230;
  float tester_port_width = 64;
  float rule_combo_width = 130;
  float rule_row_gap = 2;
  float rule_label_width = 86;
  float rule_label_height = 24;
  float rule_networks_height = 20;
  float rule_field_right = 8;

  // --- activity pages ------------------------------------------------------------
  Rgb outcome_proxy{47, 107, 255};
  Rgb outcome_direct{138, 148, 166};
  Rgb outcome_blocked{210, 120, 10};
  Rgb outcome_failed{214, 64, 64};
  float after_counters = 12;
  float view_tab_gap = 18;        // "Сейчас" and "Журнал"
  float view_tab_bar = 2;         // the line under the chosen one
  float filter_width = 260;
  float after_view_tabs = 10;
  float graph_height = 84;
  float graph_line = 1.6f;
  Rgb graph_sent{47, 107, 255};
  Rgb graph_received{22, 150, 80};
  float open_for_width = 62;
  float speed_width = 136;
  float close_width = 72;
  float empty_gap = 24;
  float grid_column_gap = 16;
  float grid_row_gap = 8;
  float chip_alpha = 0.13f;
  float chip_pad_x = 8;
  float chip_pad_y = 1;
  float chip_radius = 10;
  Rgb plus_fill{228, 236, 255};
  float plus_radius = 6;
  float plus_width = 28;
  float plus_height = 24;
  float when_width = 60;
  float program_width = 104;
  float route_width = 88;
  float volume_width = 68;
  float destination_share = 1.7f;  // of the width the fixed columns leave
  float rule_share = 1.0f;
  float suggestion_gap = 4;

  // --- settings-style cards (settings, help) -------------------------------------
  float section_pad = 16;
  float section_heading_size = 15.5f;  // strong
  float section_heading_gap = 6;
  float section_gap = 12;
  float grid_label_gap = 18;  // between the label and control columns
  float grid_line_gap = 10;   // between the grid's rows

  // --- system check page -----------------------------------------------------------
  Rgb status_ok{22, 150, 80};
  Rgb status_fix{210, 120, 10};
  Rgb status_unchecked{138, 148, 166};
  float status_cell = 30;
  float status_circle = 14;
  float status_circle_alpha = 0.15f;
  float status_circle_alpha_unchecked = 0.18f;
  float status_tick_stroke = 2.2f;
  float status_mark_size = 18;      // "!"
  float status_question_size = 16;  // "?"
  float check_title_size = 15;      // strong
  float check_advice_size = 13;
  float check_button_gap = 4;
  float spinner_radius = 9;
  // Updates page
  float updates_line_gap = 6;
  float updates_button_gap = 4;
  float progress_height = 8;
  float progress_radius = 4;
  float spinner_stroke = 2.5f;
  float spinner_speed = 6;  // radians per second

  // --- help page -------------------------------------------------------------------
  float number_cell = 24;
  float number_circle = 11;
  Rgb number_fill{228, 236, 255};
  float number_size = 12.5f;
  float item_gap = 6;
  float help_button_gap = 4;
};

// The one theme, set when the window's record is built.
const Theme& theme();

// The toolkit's own style from the theme (the body font must be loaded, its
// size sets the height of framed widgets).
void apply_theme(ImGuiStyle& style);

}  // namespace ui
