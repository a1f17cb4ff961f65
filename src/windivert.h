#pragma once
// Binding to the WinDivert 2.x packet driver library, loaded at run time from
// "WinDivert.dll" with its driver "WinDivert64.sys" beside it. Wraps the seven
// calls the interception engine uses and turns the library's error codes into
// messages that tell the user what to do.
//
// Error codes: every failed library call is followed by a read of the calling
// thread's last error (platform::last_error). On Windows that is
// GetLastError. On Linux the library is our NFQUEUE stand-in (standin/divert),
// built under the same file names; it reports failure the same way (null
// handle or FALSE) and leaves the Windows error number (2, 5, 87, 122, 232,
// ...) in errno before it returns. No other channel is needed, so the stand-in
// exports exactly the seven functions and nothing more.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "result.h"

// The library's per-packet (or per-event) address record, WINDIVERT_ADDRESS,
// as the library lays it out: 80 bytes, flag bits in one 32-bit word.
struct DivertNetworkData {
  std::uint32_t if_idx;      // interface index
  std::uint32_t sub_if_idx;  // sub-interface index
};

// A socket-layer event. Addresses are 128-bit numbers stored as four 32-bit
// words, lowest word first; an IPv4 address is IPv4-mapped: word 0 is the
// address (host byte order), word 1 is 0x0000FFFF, words 2 and 3 are zero.
struct DivertSocketData {
  std::uint64_t endpoint_id;
  std::uint64_t parent_endpoint_id;
  std::uint32_t process_id;
  std::uint32_t local_addr[4];
  std::uint32_t remote_addr[4];
  std::uint16_t local_port;   // host byte order
  std::uint16_t remote_port;  // host byte order
  std::uint8_t protocol;
};

struct DivertAddress {
  std::int64_t timestamp;
  std::uint32_t layer : 8;
  std::uint32_t event : 8;
  std::uint32_t sniffed : 1;
  std::uint32_t outbound : 1;
  std::uint32_t loopback : 1;
  std::uint32_t impostor : 1;
  std::uint32_t ipv6 : 1;
  std::uint32_t ip_checksum : 1;   // the IPv4 header checksum is valid
  std::uint32_t tcp_checksum : 1;  // the TCP checksum is valid
  std::uint32_t udp_checksum : 1;  // the UDP checksum is valid
  std::uint32_t reserved1 : 8;
  std::uint32_t reserved2;
  union {
    DivertNetworkData network;
    DivertSocketData socket;
    std::uint8_t reserved3[64];
  };
};

static_assert(sizeof(DivertAddress) == 80);
static_assert(offsetof(DivertAddress, reserved2) == 12);
static_assert(offsetof(DivertAddress, network) == 16);
static_assert(offsetof(DivertSocketData, process_id) == 16);
static_assert(offsetof(DivertSocketData, local_addr) == 20);
static_assert(offsetof(DivertSocketData, remote_addr) == 36);
static_assert(offsetof(DivertSocketData, local_port) == 52);
static_assert(offsetof(DivertSocketData, protocol) == 56);

namespace windivert {

// The seven entry points, with the library's types spelled portably (HANDLE
// is a pointer, BOOL a 32-bit int, UINT 32 bits, enumerations are int).
using OpenFn = void* (*)(const char* filter, int layer, std::int16_t priority, std::uint64_t flags);
using RecvFn = int (*)(void* handle, void* packet, std::uint32_t packet_len, std::uint32_t* recv_len,
                       DivertAddress* addr);
using SendFn = int (*)(void* handle, const void* packet, std::uint32_t packet_len, std::uint32_t* send_len,
                       const DivertAddress* addr);
using ShutdownFn = int (*)(void* handle, int how);
using CloseFn = int (*)(void* handle);
using CalcChecksumsFn = int (*)(void* packet, std::uint32_t packet_len, DivertAddress* addr, std::uint64_t flags);
using SetParamFn = int (*)(void* handle, int param, std::uint64_t value);

// The library's layer numbers.
enum class Layer : int { Network = 0, Socket = 3 };

// Flag bits of `open`.
inline constexpr std::uint64_t kFlagSniff = 1;
inline constexpr std::uint64_t kFlagRecvOnly = 4;

// Event code of a socket-layer connect.
inline constexpr std::uint32_t kEventConnect = 4;

// Queue parameters of `set_param`.
enum class Param : int { QueueLength = 0, QueueTime = 1, QueueSize = 2 };

// The filters the engine opens (the stand-in accepts these and no other).
inline constexpr std::string_view kFilterSocket = "event == CONNECT";
inline constexpr std::string_view kFilterNetwork = "outbound and ip and tcp and not loopback";
inline constexpr std::string_view kFilterUdp =
    "ip and udp and not loopback and ((outbound and (udp.DstPort == 53 or udp.DstPort == 443)) or "
    "(inbound and udp.SrcPort == 53))";
// The UDP filter while programs' UDP follows the rules: every outgoing IPv4
// datagram (the engine passes the direct ones on), and DNS answers.
inline constexpr std::string_view kFilterUdpAll =
    "ip and udp and not loopback and (outbound or (inbound and udp.SrcPort == 53))";
inline constexpr std::string_view kFilterIpv6 =
    "outbound and ipv6 and tcp and tcp.Syn and not tcp.Ack and not loopback";

// Windows error codes the binding tells apart.
// The IPv4 address (host order) in a socket event's 128-bit address, which
// the driver gives only as IPv4-mapped (::ffff:a.b.c.d); nothing for any
// other form (::1 is the IPv6 loopback, not 0.0.0.1). 0.0.0.0 is an address
// only when `allow_zero`.
std::optional<std::uint32_t> mapped_ipv4(const std::uint32_t (&words)[4], bool allow_zero);

inline constexpr std::uint32_t kErrorFileNotFound = 2;
inline constexpr std::uint32_t kErrorAccessDenied = 5;
inline constexpr std::uint32_t kErrorInvalidParameter = 87;
inline constexpr std::uint32_t kErrorInsufficientBuffer = 122;
inline constexpr std::uint32_t kErrorNoData = 232;
inline constexpr std::uint32_t kErrorInvalidImageHash = 577;
inline constexpr std::uint32_t kErrorDriverBlocked = 1275;
inline constexpr std::uint32_t kErrorDriverFailedPriorUnload = 654;  // another version of the driver is loaded
inline constexpr std::uint32_t kErrorServiceDoesNotExist = 1060;     // the Base Filtering Engine is off
inline constexpr std::uint32_t kErrorEndpointNotRegistered = 1753;   // the same, seen from the RPC side

// Binds the library at `dll` once per process: checks the file and the driver
// file beside it, loads it and resolves the seven functions. Succeeds at once
// after an earlier success; a failure leaves nothing bound (a library already
// mapped stays mapped) and may be retried.
Result<void> load(const std::filesystem::path& dll);

// One open handle, shared by its holders; the last holder to let go closes it
// with WinDivertClose, exactly once. An empty DivertHandle holds nothing.
class DivertHandle {
 public:
  DivertHandle() = default;
  explicit operator bool() const { return owner_ != nullptr; }
  // The library's handle value (null when empty).
  void* native() const;

 private:
  struct Owner;
  explicit DivertHandle(std::shared_ptr<Owner> owner) : owner_(std::move(owner)) {}
  std::shared_ptr<Owner> owner_;
  friend Result<DivertHandle> open(std::string_view, Layer, std::int16_t, std::uint64_t);
};

// The result of one receive.
struct RecvOutcome {
  enum Kind { Packet, Closed, Error };
  Kind kind = Error;
  std::size_t length = 0;  // Packet: bytes placed in the buffer
  std::string error;       // Error: the message
};

// Opens a handle on `filter`; a filter with a NUL byte is refused before the
// library is called; a refusal by the library is told by its error code.
// When another version of the driver is loaded (654), the driver's service is
// stopped and the open tried once more before the refusal is told.
Result<DivertHandle> open(std::string_view filter, Layer layer, std::int16_t priority, std::uint64_t flags);

// Stops the service of a driver that another program left loaded, so that the
// next open loads ours; the system's reason when it cannot.
using DriverStop = Result<void> (*)();
inline constexpr std::string_view kDriverService = "WinDivert";

// The stop `open` uses (by default the platform's stop of kDriverService);
// tests give their own.
void set_driver_stop(DriverStop stop);

// Message for a failed open with the library's error `code`.
std::string open_error_text(std::uint32_t code, std::string_view filter);

// Waits for the next packet (or, with an empty buffer, socket event).
// A packet longer than the buffer comes cut to the buffer's length.
RecvOutcome recv(const DivertHandle& handle, std::span<std::uint8_t> buffer, DivertAddress& addr);

// Sends (re-injects) a packet as the address record describes it.
Result<void> send(const DivertHandle& handle, std::span<const std::uint8_t> packet, const DivertAddress& addr);

// Ends receiving and sending on the handle; a thread blocked in `recv` wakes
// with Closed.
void shutdown(const DivertHandle& handle);

// Recomputes every checksum of the packet (IPv4 header, TCP, UDP) and sets
// the valid bits in `addr`; failure is ignored.
void calc_checksums(std::span<std::uint8_t> packet, DivertAddress& addr);

// Sets one queue parameter of the handle; failure is ignored.
void set_param(const DivertHandle& handle, Param param, std::uint64_t value);

}  // namespace windivert
