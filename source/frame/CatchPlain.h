#pragma once

#include <exception>

#include <boost/system/system_error.hpp>

#include "log/Log.h"

namespace zel {

// Runs work, logging what it throws in the plain form (no place named);
// nothing reaches the host.
template <typename Work>
void CatchPlain(Work&& work) {
    try {
        work();
    } catch (const QMException& error) {
        LogCaught(nullptr, error);
    } catch (const boost::system::system_error& error) {
        LogCaught(nullptr, error);
    } catch (const std::exception& error) {
        LogCaught(nullptr, error);
    } catch (...) {
        LogCaughtUnknown(kUnknownCaughtShort);
    }
}

}  // namespace zel
