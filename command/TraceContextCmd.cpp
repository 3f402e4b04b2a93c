#include "command/TraceContextCmd.h"

namespace zelkor::device::command {

// The base context's text (nothing for kind 0) with this context's flags, then the three marks,
// which are printed for every kind.
void TraceContextCmd::Print(std::ostream& out) const {
    if (kind != 0) {
        out << (kind == 1   ? "Ctx:Cmd"
                : kind == 2 ? "Ctx:Pkt"
                            : "")
            << "-"
            << "flags: " << Flags();
    }
    out << " S:" << static_cast<unsigned>(S()) << " A:" << A() << " R:" << R();
}

std::shared_ptr<utilities::logging::TraceContext> TraceContextCmd::Clone() const {
    auto copy = std::make_shared<TraceContextCmd>(Flags(), S(), A(), R());
    copy->kind = kind;
    return copy;
}

}  // namespace zelkor::device::command
