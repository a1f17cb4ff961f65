#pragma once
// The process that owns one IPv4 TCP connection, found without touching the
// file system on the calling thread: meant for the packet path.

#include <cstdint>

namespace platform {

// Addresses in network byte order, ports in host order.
struct SocketAddresses {
  std::uint32_t local_addr = 0;
  std::uint16_t local_port = 0;
  std::uint32_t remote_addr = 0;
  std::uint16_t remote_port = 0;
};

struct SocketOwner {
  enum class Answer {
    NotOffered,  // this platform has no such lookup; ask the TCP table instead
    Found,
    Unknown,     // not found now; a later call may find it
  };
  Answer answer = Answer::NotOffered;
  std::uint32_t pid = 0;
};

// Linux: first the map of connect owners that the packet driver stand-in's
// kernel program fills (map "qm_conn_owner"), read with one system call;
// then the kernel's socket diagnostics (netlink) give the socket's inode and
// an index of socket inodes kept by a background thread gives its process.
// An inode missing from the index has the index rebuilt in the background
// (at most every 100 ms) and answers Unknown now. Windows: NotOffered.
SocketOwner socket_owner(const SocketAddresses& connection);

// The process that sends one IPv4 UDP flow (local address ignored). Linux:
// the same map, where the stand-in's sendmsg program notes each sender
// before its datagram leaves; Unknown when it holds none. Windows: NotOffered
// (the UDP table answers).
SocketOwner udp_socket_owner(const SocketAddresses& flow);

// Linux: looks for the stand-in's map of connect owners among this process's
// descriptors (a walk of /proc/self/fd: call it after the driver is opened,
// off the packet path); the background thread looks again on each rebuild.
// Windows: nothing.
void prepare_socket_owner();

}  // namespace platform
