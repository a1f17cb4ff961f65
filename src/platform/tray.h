#pragma once
// The tray icon with its menu. Events are queued by the system's own
// machinery and drained without waiting, on the thread that made the tray.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "result.h"

namespace platform {

// The icon as 8-bit RGBA pixels, and the same picture as a PNG file's bytes
// (the form some tray hosts want).
struct TrayPicture {
  int width = 0;
  int height = 0;
  std::span<const std::uint8_t> rgba;
  std::span<const std::uint8_t> png;
};

enum class TrayIconEvent : std::uint8_t { DoubleClick, Other };

class Tray {
 public:
  virtual ~Tray() = default;

  // The identifier of each menu item, in the order the items were given.
  virtual const std::vector<std::uint32_t>& item_ids() const = 0;

  // The identifier of the next chosen menu item, if any.
  virtual std::optional<std::uint32_t> next_menu_event() = 0;

  // The next event of the icon itself, if any.
  virtual std::optional<TrayIconEvent> next_icon_event() = 0;

  // A notice beside the icon that goes away by itself (Windows: a balloon
  // with the warning icon; Linux: notify-send when installed). False when
  // it could not be shown.
  virtual bool notify(const std::string& title, const std::string& text) = 0;
};

// Puts the icon with its tooltip and a menu of plain items into the tray.
// Fails, with the reason, when there is no tray to put it in yet; the caller
// may simply try again later. Windows: the icon comes back by itself after
// Explorer restarts, also in an elevated program.
Result<std::unique_ptr<Tray>> create_tray(const std::string& tooltip, const TrayPicture& icon,
                                          const std::vector<std::string>& items);

}  // namespace platform
