#include "printing/submit.h"

namespace printing {

// The Windows spooler takes documents from SumatraPDF only (see program.h):
// the printing engine never comes here on Windows.
base::Result<Submitted> SubmitJob(const base::ContextPtr&, const JobRequest&, const Document&) {
  return base::Failf("the Windows spooler takes documents through SumatraPDF only");
}

}  // namespace printing
