// Case-insensitive names: Unicode's simple case folding, one UTF-16 unit at a time.
#pragma once

namespace reg {

// The unit every member of its case class folds to (U+212A KELVIN SIGN, 'K' and 'k' all give
// 'k'; U+03C2 final sigma gives U+03C3). Units with no simple folding, surrogates among them,
// stay as they are; so do the folds that would change a name's length (U+00DF is not "ss")
// and the Turkic dotted and dotless i.
char16_t FoldCase(char16_t c);

}  // namespace reg
