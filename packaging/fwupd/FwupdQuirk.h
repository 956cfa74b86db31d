#pragma once

#include <string>

namespace ORV {

// fwupd's quirk file for the family: for every model, each vendor/product pair of its model
// set in application and in DFU mode is given to fwupd's generic DFU plugin, with the
// DFU-mode pairs as counterparts of the application-mode ones (so fwupd follows a device
// across its restart) and only the flags fwupd cannot learn from the device: how a device
// manifests and detaches it reads from the device's own DFU functional descriptor, so one
// file fits every variant of a model. Built from the model sets, so it never drifts from
// what the library accepts.
std::string fwupdQuirkFile();

} // namespace ORV
