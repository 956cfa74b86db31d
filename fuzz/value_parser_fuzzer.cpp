// What a user types for a setting (vexactl set) and what a profile holds for it, read
// strictly against one field of a model's catalogue. Input: [model][version][field LE16]
// then the text.
#include "FuzzInput.h"
#include <VexaHost/Error.h>
#include <VexaHost/ModelCatalogues.h>
#include <VexaHost/ValueParser.h>

#include <algorithm>
#include <map>
#include <variant>

namespace {

// One detached session per catalogue, with its parameters, made once.
const std::vector<ORV::SessionAPI::Param>& Params(size_t model, size_t version) {
    static std::map<std::pair<size_t, size_t>, std::pair<std::shared_ptr<ORV::SessionAPI>,
                                                         std::vector<ORV::SessionAPI::Param>>>
        sessions;
    auto& entry = sessions[{model, version}];
    if (!entry.first) {
        const auto& catalogue = vexa::host::modelCatalogues()[model].versions[version];
        entry.first = vexa::host::detachedSession(catalogue.first, catalogue.second);
        entry.second = entry.first->getParams("");
    }
    return entry.second;
}

bool listedEntry(const ORV::SessionAPI::Param& param, const ORV::ParamValue& value) {
    const auto entries = param.getEnum();
    const auto* number = std::get_if<uint32_t>(&value);
    return entries && number &&
           std::any_of(entries->begin(), entries->end(),
                       [&](const auto& entry) { return entry.value == *number; });
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    const auto& models = vexa::host::modelCatalogues();
    const size_t model = in.byte() % models.size();
    const size_t version = in.byte() % models[model].versions.size();
    const auto& params = Params(model, version);
    if (params.empty()) {
        return 0;
    }
    const auto& param = params[in.le16() % params.size()];
    const std::string text = in.allText();
    try {
        const ORV::ParamValue value = vexa::host::parseValue(param, text);
        // What the strict reading accepts, the library accepts too; only an entry that the
        // field's enumeration lists outside its range (a trigger's empty entry, which the
        // tool then does not send) is the exception.
        if (param.isWritable() && !param.set_check(value) && !listedEntry(param, value)) {
            __builtin_trap();
        }
    } catch (const vexa::host::Error&) {
    }
    const auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!json.is_discarded()) {
        try {
            vexa::host::parseJsonValue(param, json);
        } catch (const vexa::host::Error&) {
        }
    }
    return 0;
}
