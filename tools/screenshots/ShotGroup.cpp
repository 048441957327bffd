/*
 * Keeps a name-ordered map of shot-making functions, filled as ShotGroup objects are constructed
 * and read by allShots(), which is when the makers run and the shots come into being.
 */
#include "tools/screenshots/Shot.h"

#include <map>

namespace vm::screenshots {

namespace {

// Function-local so that registrations from other files' static initialisers find it built.
std::map<QString, std::function<std::vector<Shot>()>> &groups()
{
    static std::map<QString, std::function<std::vector<Shot>()>> registered;
    return registered;
}

} // namespace

ShotGroup::ShotGroup(QString name, std::function<std::vector<Shot>()> make)
    : ShotGroup(std::move(name), Placement::alone, std::move(make))
{
}

ShotGroup::ShotGroup(QString name, Placement placement, std::function<std::vector<Shot>()> make)
{
    // emplace keeps the first entry when a name is already taken. A shot left at `alone` takes the
    // group's placement; one marked `window` in a `screen` group stays `window`.
    groups().emplace(std::move(name), [make = std::move(make), placement] {
        std::vector<Shot> shots = make();
        for (Shot &shot : shots)
            if (shot.placement == Placement::alone)
                shot.placement = placement;
        return shots;
    });
}

std::vector<Shot> allShots()
{
    std::vector<Shot> shots;
    for (const auto &[name, make] : groups())
        for (Shot &shot : make())
            shots.push_back(std::move(shot));
    return shots;
}

} // namespace vm::screenshots
