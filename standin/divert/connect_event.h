#pragma once
// One connect as the kernel program reports it to the stand-in (shared by the
// BPF object and the library; plain C types only).

#include <linux/types.h>

struct connect_event {
  __u64 netns;   // network namespace cookie of the socket
  __u64 at_ns;   // CLOCK_MONOTONIC of the connect
  __u32 pid;     // the connecting process
  __u32 family;  // AF_INET or AF_INET6
  __u32 local[4];   // addresses as the socket holds them (network order);
  __u32 remote[4];  // IPv4 in word 0
  __u16 local_port;   // host order
  __u16 remote_port;  // host order
  __u8 protocol;
  __u8 pad[3];
};

// The map "qm_conn_owner": the process of each IPv4 (or IPv4-mapped) TCP
// connect, written before the SYN is built, so that the owner lookup finds a
// SYN's program even when the SYN reaches user space before its event.
// Addresses in network order, ports in host order. A UDP sender (from the
// sendmsg and connect programs) is keyed with local address 0 and pad 17;
// a connect() before the socket has a port, with local port 0 too.
struct conn_owner_key {
  __u64 netns;
  __u32 local_addr;
  __u32 remote_addr;
  __u16 local_port;
  __u16 remote_port;
  __u32 pad;
};
