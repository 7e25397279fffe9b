// The ways zvdemo reaches the client: the channel client in this process, the ICA driver
// module on the ICA test host, the FreeRDP add-in on a channel manager of our own.
#pragma once
#include <memory>
#include <string>

#include "zvserverside/ServerBlocks.h"

namespace zvdemo {

using zvserver::Bytes;

enum class Chan { Control, Data };

// The server's end of the two channels.
class Link {
public:
    virtual ~Link() = default;
    virtual bool Open(std::string* error) = 0;
    // Bytes from the server on a channel (the link may cut them into packets of its own).
    virtual bool Send(Chan channel, const Bytes& bytes) = 0;
    // Everything the client has written on a channel so far.
    virtual Bytes Stream(Chan channel) = 0;
    // Lets queued writes leave (the ICA driver writes when polled).
    virtual void Pump() {}
    // Ends the session; false with a reason when it did not end cleanly.
    virtual bool Close(std::string* error) = 0;
};

// The channel client in this process; pluginPath is also the default plug-in.
std::unique_ptr<Link> DirectLink(const std::string& pluginPath);
std::unique_ptr<Link> IcaLink(const std::string& driverPath);
std::unique_ptr<Link> FreeRdpLink(const std::string& addinPath);

}  // namespace zvdemo
