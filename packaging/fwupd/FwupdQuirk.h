#pragma once

#include <string>

namespace ORV {

// fwupd's quirk file for the family: for every model, each vendor/product pair of its model
// set in application and in DFU mode is given to fwupd's generic DFU plugin, with the
// DFU-mode pairs as counterparts of the application-mode ones (so fwupd follows a device
// across its restart) and the flags that the model's DFU behaviour needs. Built from the
// model sets and the models' DFU traits, so it never drifts from what the library accepts.
std::string fwupdQuirkFile();

} // namespace ORV
