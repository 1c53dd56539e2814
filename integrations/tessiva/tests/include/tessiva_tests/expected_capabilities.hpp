// The capabilities document of a session started with the default command line, as written on
// the wire.
#pragma once

#include <string>

#include "quillomarin/version.hpp"

inline const std::string kDefaultCapabilities =
    R"({"api_version":"v1","default_target":{"channel":"can0","feedback_id":17,"model":"auto","motor_id":1,)"
    R"("transport":"auto","vendor":"damiao"},"default_vendor":"damiao","features":["dynamic_target",)"
    R"("batch_scan","state_stream","damiao_state_many","param_stream","robstride_exact_host_scan"],)"
    R"("tessiva_version":")" QUILLOMARIN_VERSION R"(","unsupported_behavior":"return {ok:false,error:'unsupported ...'}",)"
    R"("vendors":{"damiao":{"modes":["mit","pos_vel","vel","force_pos"],"ops_unified":["scan","set_id","enable",)"
    R"("disable","stop","state_once","status","verify"],"ops_vendor_native":["write_register_u32",)"
    R"("write_register_f32","get_register_u32","get_register_f32","damiao_state_many"],"transports":["auto",)"
    R"("socketcan","socketcanfd","dm-serial"]},"hexfellow":{"modes":["mit","pos_vel"],"ops_unified":["scan",)"
    R"("enable","disable","stop","state_once","status","verify"],"ops_vendor_native":[],"transports":["auto",)"
    R"("socketcanfd"]},"hightorque":{"modes":["mit","pos_vel","vel","force_pos"],"ops_unified":["scan","stop",)"
    R"("state_once","status","verify"],"ops_vendor_native":["read"],"transports":["auto","socketcan"]},)"
    R"("myactuator":{"modes":["pos_vel","vel"],"ops_unified":["scan","enable","disable","stop","state_once",)"
    R"("status","verify"],"ops_vendor_native":["status","version","mode-query"],"transports":["auto",)"
    R"("socketcan","socketcanfd"]},"robstride":{"modes":["mit","pos_vel","vel"],"ops_unified":["scan","set_id",)"
    R"("enable","disable","stop","state_once","status","verify"],"ops_vendor_native":["robstride_ping",)"
    R"("robstride_read_param","robstride_write_param","set_active_report"],"transports":["auto","socketcan",)"
    R"("socketcanfd"]}})"
    "}";
