/*
 * Turns the Theme table into ImGui values. theme() builds one function-local Theme on first use.
 * packed gives the 32-bit colour that IM_COL32 builds, and vec gives the float colour the style
 * arrays hold. apply_theme resets the style to ImGui's defaults, then writes rounding, borders,
 * spacing, padding and the colour slots from the theme.
 */
#include "ui/theme.h"

#include <imgui.h>

#include <algorithm>

namespace ui {

std::uint32_t packed(Rgb c, float alpha) {
  // Alpha is clamped to 0..1, scaled and rounded: 0.45 × 255 + 0.5 = 115.25, which truncates to
  // 115.
  const auto a = static_cast<std::uint32_t>(std::clamp(alpha, 0.0f, 1.0f) * 255.0f + 0.5f);
  return IM_COL32(c.r, c.g, c.b, a);
}

const Theme& theme() {
  // A function-local static, built once on first call with the defaults written in Theme.
  static const Theme kTheme{};
  return kTheme;
}

namespace {

ImVec4 vec(Rgb c, float alpha = 1.0f) {
  // Each channel is divided by 255, so accent's 47 becomes about 0.184.
  return ImVec4(c.r / 255.0f, c.g / 255.0f, c.b / 255.0f, alpha);
}

}  // namespace

void apply_theme(ImGuiStyle& style) {
  const Theme& t = theme();
  // Resetting first means no value from an earlier call or elsewhere survives the ones set below.
  style = ImGuiStyle();
  style.WindowPadding = ImVec2(0, 0);
  style.WindowRounding = t.window_radius;
  style.WindowBorderSize = 0;
  style.ChildRounding = 0;
  style.ChildBorderSize = 0;
  style.PopupRounding = t.menu_radius;
  style.PopupBorderSize = t.frame_border_width;
  style.FrameRounding = t.widget_radius;
  style.FrameBorderSize = t.frame_border_width;
  style.GrabRounding = t.widget_radius;
  style.ScrollbarRounding = t.widget_radius;
  style.ItemSpacing = ImVec2(t.spacing_x, t.spacing_y);
  style.ItemInnerSpacing = ImVec2(t.spacing_x, t.spacing_y);
  // Framed widgets are one interactive row high.
  const float pad_y = std::max(t.button_pad_y, (t.row_height - t.body_size) / 2.0f);
  // With the theme's values, (28 − 14) / 2 = 7 beats button_pad_y 5, so a framed widget is 14 + 2
  // × 7 = 28 high.
  style.FramePadding = ImVec2(t.button_pad_x, pad_y);
  // Half the gap sits on each side of a cell, so two neighbours together leave the full gap: 16
  // becomes 8 per side.
  style.CellPadding = ImVec2(t.grid_column_gap / 2.0f, t.grid_row_gap / 2.0f);
  style.WindowMinSize = ImVec2(1, 1);

  ImVec4* c = style.Colors;
  c[ImGuiCol_Text] = vec(t.text);
  c[ImGuiCol_TextDisabled] = vec(t.text_muted);
  c[ImGuiCol_WindowBg] = vec(t.window_fill);
  // Alpha 0 lets child regions show the parent's fill.
  c[ImGuiCol_ChildBg] = vec(t.window_fill, 0.0f);
  c[ImGuiCol_PopupBg] = vec(t.window_fill);
  c[ImGuiCol_Border] = vec(t.idle_border);
  // White with alpha 0 is fully transparent, so the colour itself has no effect.
  c[ImGuiCol_BorderShadow] = vec(t.white, 0.0f);
  c[ImGuiCol_FrameBg] = vec(t.idle_fill);
  c[ImGuiCol_FrameBgHovered] = vec(t.hovered_fill);
  c[ImGuiCol_FrameBgActive] = vec(t.pressed_fill);
  c[ImGuiCol_Button] = vec(t.idle_fill);
  c[ImGuiCol_ButtonHovered] = vec(t.hovered_fill);
  c[ImGuiCol_ButtonActive] = vec(t.pressed_fill);
  c[ImGuiCol_Header] = vec(t.selection_bg);
  c[ImGuiCol_HeaderHovered] = vec(t.hovered_fill);
  c[ImGuiCol_HeaderActive] = vec(t.pressed_fill);
  c[ImGuiCol_CheckMark] = vec(t.accent);
  c[ImGuiCol_SliderGrab] = vec(t.accent);
  c[ImGuiCol_SliderGrabActive] = vec(t.accent);
  c[ImGuiCol_Separator] = vec(t.frame_border);
  c[ImGuiCol_SeparatorHovered] = vec(t.hovered_border);
  c[ImGuiCol_SeparatorActive] = vec(t.accent);
  c[ImGuiCol_ScrollbarBg] = vec(t.white, 0.0f);
  c[ImGuiCol_ScrollbarGrab] = vec(t.scrollbar_grab);
  c[ImGuiCol_ScrollbarGrabHovered] = vec(t.hovered_border);
  c[ImGuiCol_ScrollbarGrabActive] = vec(t.accent);
  c[ImGuiCol_TextSelectedBg] = vec(t.selection_bg);
  c[ImGuiCol_NavHighlight] = vec(t.accent);
  c[ImGuiCol_TableBorderLight] = vec(t.frame_border);
  c[ImGuiCol_TableBorderStrong] = vec(t.frame_border);
  c[ImGuiCol_TableRowBg] = vec(t.white, 0.0f);
  c[ImGuiCol_TableRowBgAlt] = vec(t.faint_bg);
  c[ImGuiCol_TableHeaderBg] = vec(t.white, 0.0f);
}

}  // namespace ui
