// Virtual terminals: /dev/tty0 (model "vt0", answers which VT is free) and
// a VT device /dev/ttyN (model "vt", switches and console modes).  See
// vt.cpp for the parameters.
#ifndef BOARDSIM_VT_H
#define BOARDSIM_VT_H

#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "model.h"

typedef struct _UMockdevIoctlBase UMockdevIoctlBase;
typedef struct _UMockdevIoctlClient UMockdevIoctlClient;
typedef struct _UMockdevIoctlData UMockdevIoctlData;

namespace sim {

// One ioctl the program made on a VT node, as text: the request's name and,
// for the requests that take a value, the value ("VT_ACTIVATE 2",
// "KDSETMODE 1", "VT_GETSTATE", "VT_OPENQRY").  A failed call ends in
// " -> error".
using VtCall = std::string;

// Ioctl handling shared by both VT nodes.
class VtNode : public Model {
public:
    VtNode(Board& board, const std::string& path, const Params& params);
    ~VtNode() override;

    std::vector<VtCall> calls() const;

protected:
    // Answers one request: returns the ioctl result, sets *err on failure.
    // `value` is the argument passed by value; `client` for pointer data.
    virtual long answer(unsigned long request, unsigned long value, UMockdevIoctlClient* client,
                        int* err) = 0;
    // The request's name, or empty for one the node does not know.
    virtual std::string name_of(unsigned long request) const = 0;
    // Whether this call (by name and value) is told to fail.
    bool told_to_fail(const std::string& name, unsigned long value) const;
    // Copies size bytes to the program's buffer the argument points to.
    bool give(UMockdevIoctlClient* client, const void* what, size_t size);

    mutable std::mutex mutex_;   // guards the state of subclasses too

private:
    static int on_ioctl(UMockdevIoctlBase* handler, UMockdevIoctlClient* client, void* self);
    void handle(UMockdevIoctlClient* client);

    std::set<std::string> fail_;   // "NAME" or "NAME:VALUE"
    int errno_ = 0;
    bool immutable_ = false;
    std::string host_;
    UMockdevIoctlBase* handler_ = nullptr;
    unsigned long signal_id_ = 0;
    std::vector<VtCall> calls_;
    std::vector<UMockdevIoctlData*> resolved_;   // worker thread only
};

// /dev/tty0: VT_OPENQRY gives the first free VT.
class VtQueryModel : public VtNode {
public:
    VtQueryModel(Board& board, const std::string& path, const Params& params);

protected:
    long answer(unsigned long request, unsigned long value, UMockdevIoctlClient* client,
                int* err) override;
    std::string name_of(unsigned long request) const override;

private:
    int free_;
};

// /dev/ttyN: VT_GETSTATE, VT_ACTIVATE, VT_WAITACTIVE, KDSETMODE.
class VtModel : public VtNode {
public:
    VtModel(Board& board, const std::string& path, const Params& params);

    int active() const;   // the VT shown now
    int mode() const;     // KD_TEXT or KD_GRAPHICS, of this VT

protected:
    long answer(unsigned long request, unsigned long value, UMockdevIoctlClient* client,
                int* err) override;
    std::string name_of(unsigned long request) const override;

private:
    int active_;
    int mode_;
};

} // namespace sim

#endif
