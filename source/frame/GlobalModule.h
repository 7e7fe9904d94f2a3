#pragma once

namespace zel {

// Base of the library's modules; the frame brings them up and down in the
// order init, start ... stop, clean.
class GlobalModule {
public:
    virtual ~GlobalModule();
    virtual bool init();
    virtual bool start();
    virtual void stop();
    virtual void clean();
};

}  // namespace zel
