#pragma once
// Forwards the records that GLib, GIO, GTK and WebKit write through GLib's
// structured log into our log, under the target "glib::<log domain>" ("glib"
// without a domain), so they pass the same filter and reach the same outputs.

#include <cstddef>
#include <string>
#include <string_view>

#include "kernel/log/log.hpp"

struct _GLogField;

namespace tovel::app {

// Makes our log GLib's log writer. Only the first call has an effect; records
// go to whichever logger is installed at the moment they are written.
void install_glib_log_bridge();

// The level of a GLib record (`GLogLevelFlags`, fatal and recursion bits allowed).
log::Level glib_log_level(unsigned level_flags) noexcept;
// "glib::<domain>", or "glib" for no or an empty domain.
std::string glib_log_target(std::string_view domain);

// Turns one GLib record into a record of `logger`: MESSAGE is the message,
// GLIB_DOMAIN gives the target, the priority, source position and GLib's own
// bookkeeping fields are dropped and any other field is kept under its name in
// lower case. The filter is consulted before any field is read further.
void forward_glib_record(log::Logger& logger, unsigned level_flags, const _GLogField* fields, std::size_t n_fields);

}  // namespace tovel::app
