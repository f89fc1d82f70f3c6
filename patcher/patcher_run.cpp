// Placeholder until the patch run lands.
#include "patcher/patcher.h"

// The lookups find nothing and the update steps report success without touching a file; run()
// returns at once.
std::optional<PatchList> Patcher::getPatchFile(const QString&) { return std::nullopt; }
std::optional<QString> Patcher::getRemove(const QString&) { return std::nullopt; }
bool Patcher::updateFiles(const QString&) { return true; }
bool Patcher::updateMySelf(int, const QString&, const QString&) { return true; }
void Patcher::run() {}
