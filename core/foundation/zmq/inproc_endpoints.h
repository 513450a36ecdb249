// In-process endpoints that the Issue functions and the workers connect to. The router binds the
// fronters, backends and its command endpoint; the discover worker binds its two endpoints.
#ifndef QV_CORE_FOUNDATION_ZMQ_INPROC_ENDPOINTS_H_
#define QV_CORE_FOUNDATION_ZMQ_INPROC_ENDPOINTS_H_

namespace qv {

// ROUTER for REQ clients of the inner pool.
inline constexpr char inner_fronter_uri[] = "inproc://inner_fronter";
// PULL fronters for the fire-and-forget requests of the Issue functions.
inline constexpr char inner_pull_fronter_uri[] = "inproc://inner_pull_fronter";
inline constexpr char sync_fronter_uri[] = "inproc://sync_fronter";
inline constexpr char refresh_fronter_uri[] = "inproc://refresh_fronter";
// ROUTER backends of the worker pools.
inline constexpr char inner_backend_uri[] = "inproc://inner_backend";
inline constexpr char outer_backend_uri[] = "inproc://outer_backend";
inline constexpr char sync_backend_uri[] = "inproc://sync_backend";
inline constexpr char refresh_backend_uri[] = "inproc://refresh_backend";
// ROUTER of the router's own commands.
inline constexpr char router_cmd_uri[] = "inproc://router_cmd";
// The discover worker's command ROUTER and request PULL.
inline constexpr char discover_cmd_uri[] = "inproc://discover_cmd";
inline constexpr char discover_pull_uri[] = "inproc://discover_pull";

}  // namespace qv

#endif  // QV_CORE_FOUNDATION_ZMQ_INPROC_ENDPOINTS_H_
