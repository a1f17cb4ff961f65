// Connect events for the stand-in's socket layer: a sock_ops program on the
// cgroup v2 root runs in the connecting process once its local port is
// assigned and before the SYN is built, so the process id it reports is the
// connecting program's and the event is out before the first packet.

#include <linux/bpf.h>
#include <bpf/bpf_endian.h>
#include <bpf/bpf_helpers.h>

#include "connect_event.h"

#define FAMILY_INET 2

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

char LICENSE[] SEC("license") = "GPL";
