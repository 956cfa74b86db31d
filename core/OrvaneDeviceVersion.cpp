/*
 * Equality for version pairs and triples compares every field; no ordering is defined here.
 */
#include <VexaAPI/OrvaneDeviceVersionPair.h>
#include <VexaAPI/OrvaneDeviceVersionTriple.h>

namespace ORV {

bool operator==(const OrvaneDeviceVersionPair& a, const OrvaneDeviceVersionPair& b) {
    return a.major == b.major && a.minor == b.minor;
}

bool operator==(const OrvaneDeviceVersionTriple& a, const OrvaneDeviceVersionTriple& b) {
    return a.major == b.major && a.minor == b.minor && a.patch == b.patch;
}

} // namespace ORV
