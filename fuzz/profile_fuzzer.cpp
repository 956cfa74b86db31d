// A profile file as vexactl load reads it: the document is checked, then every setting it
// holds is looked up in the model's catalogue and read against its field, as a load (or
// --dry-run) does before anything is written.
#include "FuzzInput.h"
#include <VexaHost/Error.h>
#include <VexaHost/ModelCatalogues.h>
#include <VexaHost/Profile.h>
#include <VexaHost/ValueParser.h>

#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    vexa::host::ProfileContents contents;
    try {
        contents = vexa::host::parseProfile(text, "fuzz.json");
    } catch (const vexa::host::Error&) {
        return 0;
    }
    const auto* model = vexa::host::findModelCatalogue(contents.model);
    if (model == nullptr || !contents.settings.is_object()) {
        return 0;
    }
    const auto& newest = model->versions.back();
    const auto session = vexa::host::detachedSession(newest.first, newest.second);
    // As a load plans it: each setting of the device read from the file against its field,
    // and every other key of the file looked up to say why it does not apply.
    for (const auto& param : vexa::host::profileSettings(*session)) {
        const auto stored = contents.settings.find(std::string(param.key()));
        if (stored == contents.settings.end()) {
            continue;
        }
        try {
            vexa::host::parseJsonValue(param, *stored);
        } catch (const vexa::host::Error&) {
        }
    }
    for (const auto& [key, value] : contents.settings.items()) {
        try {
            session->getParam(key).isWritable();
        } catch (const std::exception&) { // no such key in this catalogue
        }
    }
    return 0;
}
