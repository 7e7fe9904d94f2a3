#pragma once

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

namespace zel {

// Strong and weak references of an object to itself; the object must be owned
// by a boost::shared_ptr from its creation.
template <typename T>
class EnableSharedFromThis : public boost::enable_shared_from_this<T> {
public:
    boost::shared_ptr<T> SharedSelf() { return this->shared_from_this(); }
    boost::weak_ptr<T> WeakSelf() { return this->weak_from_this(); }

protected:
    EnableSharedFromThis() = default;
    ~EnableSharedFromThis() = default;
};

}  // namespace zel
