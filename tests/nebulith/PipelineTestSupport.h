#pragma once

// Tiny repositories placed where a hub client finds them, for the loader, pipeline and factory
// tests.

#include "tests/support/TinyRepository.h"

#include "diffusion/nebulith/StableDiffusionConfiguration.h"
#include "platform/HubClient.h"
#include "tensor/nn/Module.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

namespace vm::test {

struct TinyHubRepository {
    QTemporaryDir root;
    std::unique_ptr<HubClient> hub;
    nebulith::StableDiffusionConfiguration configuration;
    QString folder;

    std::filesystem::path file(const std::string &relative) const
    {
        return std::filesystem::path(folder.toStdString()) / relative;
    }
};

// A tiny repository of the architecture in a fresh hub download folder, with a configuration
// that reads the given weight variant.
inline std::unique_ptr<TinyHubRepository>
makeTinyHubRepository(TinyArchitecture architecture,
                      nebulith::WeightVariant variant = nebulith::WeightVariant::fp16,
                      std::uint64_t seed = 11)
{
    auto repository = std::make_unique<TinyHubRepository>();
    EXPECT_TRUE(repository->root.isValid());
    repository->hub = std::make_unique<HubClient>(repository->root.path());
    const bool xl = architecture == TinyArchitecture::sdxl;
    repository->configuration = nebulith::StableDiffusionConfiguration::make(
        xl ? "tiny/sdxl" : "tiny/sd15",
        xl ? nebulith::Architecture::stableDiffusionXL : nebulith::Architecture::stableDiffusion, variant, 4,
        0.0f);
    const auto folder = repository->hub->localFolder(QString::fromStdString(repository->configuration.id));
    EXPECT_TRUE(folder.hasValue());
    repository->folder = *folder;
    writeTinyRepository(repository->folder, architecture,
                        variant == nebulith::WeightVariant::fp16 ? WeightFiles::fp16 : WeightFiles::standard,
                        seed);
    return repository;
}

// Every layer of a module's tree with its dotted key, depth first, the root excluded.
inline void forEachLayer(const nn::Module &module,
                         const std::function<void(const std::string &key, const nn::Module &layer)> &visit,
                         const std::string &prefix = {})
{
    for (const auto &[name, child] : module.children()) {
        const std::string key = prefix.empty() ? name : prefix + "." + name;
        visit(key, *child);
        forEachLayer(*child, visit, key);
    }
}

} // namespace vm::test
