#pragma once

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

namespace zel {

// Weak references of an object to itself (strong ones: shared_from_this());
// the object must be owned by a boost::shared_ptr from its creation.
template <typename T>
class EnableSharedFromThis : public boost::enable_shared_from_this<T> {
public:
    boost::weak_ptr<T> WeakSelf() { return this->weak_from_this(); }

protected:
    EnableSharedFromThis() = default;
    ~EnableSharedFromThis() = default;
};

}  // namespace zel
