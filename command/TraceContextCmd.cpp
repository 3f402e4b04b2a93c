#include "command/TraceContextCmd.h"

namespace zelkor::device::command {

void TraceContextCmd::Print(std::ostream& out) const {
    out << "Ctx:Cmd"
        << "-"
        << "flags: " << Flags() << " S:" << static_cast<unsigned>(S()) << " A:" << A()
        << " R:" << R();
}

std::shared_ptr<utilities::logging::TraceContext> TraceContextCmd::Clone() const {
    return std::make_shared<TraceContextCmd>(Flags(), S(), A(), R());
}

}  // namespace zelkor::device::command
