#pragma once

#include <cstdint>

namespace lw {

// The Status column of a cache row.
enum CacheStatus : std::uint8_t
{
    StatusNotAvailable = 0, // never written; such a row counts as absent
    StatusAvailable = 1,    // content stored, servable
    StatusPending = 2,      // asked for, not mailed yet
    StatusRequested = 3,    // mailed to a robot, no answer yet
    StatusLocalPage = 4,    // generated local page, deleted once served
};

// LookupUrl's answer: the file-attribute values the serving code keeps in m_attributes.
constexpr std::uint32_t AttributesServable = 128;
constexpr std::uint32_t AttributesAbsent = 0xFFFFFFFFu;

} // namespace lw
