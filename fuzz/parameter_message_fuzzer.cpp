// A message of a model's catalogue filled with arbitrary device bytes: every parameter of it
// is decoded and printed at every detail level, as a host or vexactl show would.
// Input: [model][version][message] then the message's bytes (zeros past the input).
#include "FuzzInput.h"
#include <VexaHost/ModelCatalogues.h>

#include <VexaAPI/SessionAPIImpl.h>
#include <VexaAPI/SessionPrinting.h>

#include <algorithm>
#include <sstream>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    const auto& models = vexa::host::modelCatalogues();
    const auto& model = models[in.byte() % models.size()];
    const auto& [version, catalogue] = model.versions[in.byte() % model.versions.size()];
    if (catalogue.empty()) {
        return 0;
    }
    const auto& view = catalogue[in.byte() % catalogue.size()];

    auto impl = std::make_unique<ORV::SessionAPI::Impl>(version, catalogue);
    auto* message = impl->lookupMsg(view.key);
    if (message == nullptr) {
        return 0;
    }
    if (!message->state.device) {
        message->state.device.emplace(view.size);
    }
    const auto bytes = in.bytes(view.size);
    std::fill(message->state.device->begin(), message->state.device->end(), uint8_t{0});
    std::copy(bytes.begin(), bytes.end(), message->state.device->begin());
    ORV::SessionAPI session(std::move(impl));

    const std::vector<ORV::SessionAPI::Param> params = session.getParams(view.key);
    std::ostringstream out;
    for (const auto& param : params) {
        const ORV::ParamValue value = param.get();
        out << param << '\n';
        param.set_check(value);
    }
    for (auto level : {ORV::Values, ORV::Details, ORV::Descriptions}) {
        printParams(out, level, params);
    }
    return 0;
}
