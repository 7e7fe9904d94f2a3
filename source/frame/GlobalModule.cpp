/*
 * Gives do-nothing defaults that succeed, so a derived module overrides only the steps it needs.
 */
#include "frame/GlobalModule.h"

namespace zel {

GlobalModule::~GlobalModule() = default;

bool GlobalModule::init() { return true; }

bool GlobalModule::start() { return true; }

void GlobalModule::stop() {}

void GlobalModule::clean() {}

}  // namespace zel
