// Connect events for the stand-in's socket layer: a sock_ops program on the
// cgroup v2 root runs in the connecting process once its local port is
// assigned and before the SYN is built, so the process id it reports is the
// connecting program's and the event is out before the first packet.

#include <linux/bpf.h>
#include <bpf/bpf_endian.h>
#include <bpf/bpf_helpers.h>

#include "connect_event.h"

#define FAMILY_INET 2
#define SOCK_DGRAM_TYPE 2
#define IPPROTO_UDP_NUMBER 17

struct {
  __uint(type, BPF_MAP_TYPE_RINGBUF);
  __uint(max_entries, 1 << 20);
} events SEC(".maps");

struct {
  __uint(type, BPF_MAP_TYPE_LRU_HASH);
  __uint(max_entries, 65536);
  __type(key, struct conn_owner_key);
  __type(value, __u32);
} qm_conn_owner SEC(".maps");

SEC("sockops")
int on_sock_ops(struct bpf_sock_ops* ctx) {
  if (ctx->op != BPF_SOCK_OPS_TCP_CONNECT_CB) return 1;
  struct connect_event* e = bpf_ringbuf_reserve(&events, sizeof *e, 0);
  if (!e) return 1;
  e->netns = bpf_get_netns_cookie(ctx);
  e->at_ns = bpf_ktime_get_ns();
  e->pid = (__u32)(bpf_get_current_pid_tgid() >> 32);
  e->family = ctx->family;
  if (ctx->family == FAMILY_INET) {
    e->local[0] = ctx->local_ip4;
    e->remote[0] = ctx->remote_ip4;
    e->local[1] = e->local[2] = e->local[3] = 0;
    e->remote[1] = e->remote[2] = e->remote[3] = 0;
  } else {
    e->local[0] = ctx->local_ip6[0];
    e->local[1] = ctx->local_ip6[1];
    e->local[2] = ctx->local_ip6[2];
    e->local[3] = ctx->local_ip6[3];
    e->remote[0] = ctx->remote_ip6[0];
    e->remote[1] = ctx->remote_ip6[1];
    e->remote[2] = ctx->remote_ip6[2];
    e->remote[3] = ctx->remote_ip6[3];
  }
  e->local_port = (__u16)ctx->local_port;  // host order already
  // The remote port is kept in network order in the upper half of the field.
  e->remote_port = (__u16)bpf_ntohl(ctx->remote_port);
  e->protocol = 6;

  // IPv4, plain or IPv4-mapped (::ffff:a.b.c.d, word 2 = 0x0000FFFF in network order).
  struct conn_owner_key key = {};
  key.netns = e->netns;
  key.local_port = e->local_port;
  key.remote_port = e->remote_port;
  int ipv4 = 0;
  if (ctx->family == FAMILY_INET) {
    key.local_addr = e->local[0];
    key.remote_addr = e->remote[0];
    ipv4 = 1;
  } else if (e->remote[0] == 0 && e->remote[1] == 0 && e->remote[2] == bpf_htonl(0xFFFF)) {
    key.local_addr = e->local[3];
    key.remote_addr = e->remote[3];
    ipv4 = 1;
  }
  __u32 pid = e->pid;
  bpf_ringbuf_submit(e, 0);
  if (ipv4) bpf_map_update_elem(&qm_conn_owner, &key, &pid, BPF_ANY);
  return 1;
}

// A UDP sender, before its datagram leaves: the owner map gets the flow
// (local address 0, protocol 17 in the key's pad) and, when it is new or
// changed hands, the ring buffer a connect event with protocol 17, as the
// driver's socket layer reports a UDP socket's first send to a destination.
static void note_udp(void* ctx, __u64 netns, __u16 local_port, __u32 remote_addr, __u16 remote_port) {
  struct conn_owner_key key = {};
  key.netns = netns;
  key.remote_addr = remote_addr;
  key.local_port = local_port;
  key.remote_port = remote_port;
  key.pad = 17;
  __u32 pid = (__u32)(bpf_get_current_pid_tgid() >> 32);
  __u32* known = bpf_map_lookup_elem(&qm_conn_owner, &key);
  if (known && *known == pid) return;
  bpf_map_update_elem(&qm_conn_owner, &key, &pid, BPF_ANY);
  if (!local_port) return;  // connect() of an unbound socket: its port comes later
  struct connect_event* e = bpf_ringbuf_reserve(&events, sizeof *e, 0);
  if (!e) return;
  e->netns = netns;
  e->at_ns = bpf_ktime_get_ns();
  e->pid = pid;
  e->family = FAMILY_INET;
  e->local[0] = e->local[1] = e->local[2] = e->local[3] = 0;
  e->remote[0] = remote_addr;
  e->remote[1] = e->remote[2] = e->remote[3] = 0;
  e->local_port = local_port;
  e->remote_port = remote_port;
  e->protocol = 17;
  bpf_ringbuf_submit(e, 0);
}

static int on_udp_address(struct bpf_sock_addr* ctx) {
  if (ctx->type != SOCK_DGRAM_TYPE || ctx->protocol != IPPROTO_UDP_NUMBER) return 1;
  struct bpf_sock* sk = ctx->sk;
  if (!sk) return 1;
  // user_port holds the port in network order in its low 16 bits.
  note_udp(ctx, bpf_get_netns_cookie(ctx), (__u16)sk->src_port, ctx->user_ip4, bpf_ntohs((__u16)ctx->user_port));
  return 1;
}

// sendto()/sendmsg() with an address: the socket is bound by now.
SEC("cgroup/sendmsg4")
int on_sendmsg4(struct bpf_sock_addr* ctx) { return on_udp_address(ctx); }

// connect() of a UDP socket, whose later send() names no address; an unbound
// socket gets its port only after this, so its flow is keyed by destination
// alone (local port 0).
SEC("cgroup/connect4")
int on_connect4(struct bpf_sock_addr* ctx) { return on_udp_address(ctx); }

char LICENSE[] SEC("license") = "GPL";
