// What the machine offers: available physical memory and logical
// processors, with replaceable queries so that tests can inject a figure.
//
// Thread contract: the functions are safe from any thread; replace a query
// only while nothing else sizes work from it.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

namespace zorvkit::core {

using AvailableMemoryQuery = std::function<std::optional<std::int64_t>()>;
using ProcessorCountQuery = std::function<unsigned()>;

// Each setter returns the query it replaced; an empty function restores the
// built-in one.
AvailableMemoryQuery set_available_memory_query(AvailableMemoryQuery query);
ProcessorCountQuery set_processor_count_query(ProcessorCountQuery query);

// Available physical memory in bytes: the injected query, else
// `MemAvailable` of /proc/meminfo (free memory plus the page cache the
// kernel can drop, so reading files does not shrink it), else the free
// pages the system reports; nullopt when neither answers. Asked anew on
// every call.
std::optional<std::int64_t> available_memory_bytes();

// Logical processors: the injected query, else what the standard library
// reports; 0 when unknown.
unsigned processor_count();

}  // namespace zorvkit::core
