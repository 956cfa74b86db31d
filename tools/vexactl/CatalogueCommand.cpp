/*
 * Implements the catalogue subcommand, which needs no device: with no model it lists each known
 * model with its API versions, and with a model (and optionally a version) it lists the keys of
 * that catalogue. CLI11 parses MODEL and VERSION into the members, and run() reads them to resolve
 * the catalogue, pick a version and hand it to listKeys(). Keys are read through a detached
 * session built from the catalogue alone. Each listing goes out either as one JSON record or as an
 * aligned text table.
 */
#include "CommandTable.h"
#include <VexaHost/Error.h>
#include <VexaHost/ModelCatalogues.h>
#include <VexaHost/ParameterText.h>
#include <VexaHost/Version.h>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <ostream>

namespace vexactl {

using namespace vexa::host;

namespace {

std::string versionsOf(const ModelCatalogue& catalogue) {
    std::string text;
    for (const auto& [version, api] : catalogue.versions) {
        text += (text.empty() ? "" : " ") + versionText(version);
    }
    return text;
}

// Comma-separated names of every model, used only to tell the user what was expected after an
// unknown model.
std::string modelNames() {
    std::string text;
    for (const auto& catalogue : modelCatalogues()) {
        text += (text.empty() ? "" : ", ") + std::string(catalogue.model);
    }
    return text;
}

class CatalogueCommand : public Command {
public:
    CLI::App* define(CLI::App& app) override {
        auto* catalogue = app.add_subcommand(
            "catalogue", "The models and API versions the library knows, or the keys of one: "
                         "type, access, range and step, unit, enumeration names, description");
        catalogue->add_option("MODEL", model_, "A model, e.g. VexaDelta2");
        catalogue->add_option("VERSION", version_, "An API version, e.g. 2.3 (default: newest)");
        return catalogue;
    }

    // False, so the command line neither builds emulated devices nor goes through a running vexad
    // for this command.
    bool usesDevices() const override { return false; }

    int run(CommandContext& context) override {
        if (model_.empty()) {
            listModels(context.output);
            return 0;
        }
        const auto* catalogue = findModelCatalogue(model_);
        if (catalogue == nullptr) {
            throw Error(
                ErrorCode::UnknownModel,
                fmt::format("unknown model \"{}\": the models are {}", model_, modelNames()),
                {{"model", model_}});
        }
        // Without a VERSION argument the last listed version is used; the help text calls it the
        // newest.
        auto chosen = catalogue->versions.back();
        if (!version_.empty()) {
            const auto wanted = parseVersionText(version_);
            // Only major and minor are compared. When the text does not parse, wanted is empty,
            // nothing matches and the error below is raised, so unreadable text fails the same way
            // as an unlisted version.
            const auto it = std::find_if(catalogue->versions.begin(), catalogue->versions.end(),
                                         [&](const auto& entry) {
                                             return wanted && entry.first.major == wanted->major &&
                                                    entry.first.minor == wanted->minor;
                                         });
            if (it == catalogue->versions.end()) {
                throw Error(ErrorCode::UnknownModel,
                            fmt::format("{} has no API version \"{}\": its versions are {}",
                                        catalogue->model, version_, versionsOf(*catalogue)),
                            {{"model", std::string(catalogue->model)}, {"version", version_}});
            }
            chosen = *it;
        }
        listKeys(context.output, *catalogue, chosen.first, chosen.second);
        return 0;
    }

private:
    static void listModels(Output& output) {
        if (output.json()) {
            nlohmann::json models = nlohmann::json::array();
            for (const auto& catalogue : modelCatalogues()) {
                nlohmann::json versions = nlohmann::json::array();
                for (const auto& [version, api] : catalogue.versions) {
                    versions.push_back(versionText(version));
                }
                models.push_back({{"model", catalogue.model}, {"versions", versions}});
            }
            output.record({{"models", models}});
            return;
        }
        output.out() << fmt::format("{:<13} {}\n", "MODEL", "API VERSIONS");
        for (const auto& catalogue : modelCatalogues()) {
            output.out() << fmt::format("{:<13} {}\n", catalogue.model, versionsOf(catalogue));
        }
    }

    static void listKeys(Output& output, const ModelCatalogue& catalogue,
                         ORV::OrvaneDeviceVersionPair version,
                         std::span<const ORV::PackedStructView> api) {
        const auto session = detachedSession(version, api);
        const auto params = session->getParams("");
        if (output.json()) {
            nlohmann::json fields = nlohmann::json::array();
            for (const auto& param : params) {
                fields.push_back(fieldJson(param));
            }
            output.record(
                {{"model", catalogue.model}, {"api", versionText(version)}, {"keys", fields}});
            return;
        }
        // Two passes: the first sizes the key column and builds each key's accepted-values text
        // into taken, indexed like params, so the second pass can pad every column to its widest
        // entry.
        std::size_t keyWidth = 0;
        std::vector<std::string> taken;
        for (const auto& param : params) {
            keyWidth = std::max(keyWidth, param.key().size());
            if (param.isEnum()) {
                taken.push_back("one of " + enumerationNames(param, SIZE_MAX));
            } else if (valueKindOf(param) == ValueKind::Text) {
                taken.push_back(fmt::format("text, at most {} characters", textCapacityOf(param)));
            } else {
                taken.push_back(humanRange(param));
            }
        }
        std::size_t takenWidth = 0;
        for (const auto& text : taken) {
            takenWidth = std::max(takenWidth, text.size());
        }
        output.out() << fmt::format("{} API {}: {} keys\n", catalogue.model, versionText(version),
                                    params.size());
        for (std::size_t i = 0; i < params.size(); ++i) {
            const auto& param = params[i];
            // Columns: key padded to keyWidth, access, type name padded to 5, accepted values
            // padded to takenWidth, description; with keys "gain" and "output/mute", keyWidth is
            // 11 and "gain" gets 7 spaces of padding.
            auto line =
                fmt::format("{:<{}}  {}  {:<5}  {:<{}}  {}", param.key(), keyWidth, accessOf(param),
                            valueTypeName(param.get()), taken[i], takenWidth, descriptionOf(param));
            // Padding leaves blanks at the end when the description is empty; they are trimmed so
            // no line ends in spaces.
            while (!line.empty() && line.back() == ' ') {
                line.pop_back();
            }
            output.out() << line << '\n';
        }
    }

    std::string model_;
    std::string version_;
};

} // namespace

std::unique_ptr<Command> makeCatalogueCommand() {
    return std::make_unique<CatalogueCommand>();
}

} // namespace vexactl
