#include "http/request_screens.h"

void answerWholeAndAsIs(const httplib::Request& request) {
  auto& modifiable = const_cast<httplib::Request&>(request);
  modifiable.ranges.clear();
  modifiable.headers.erase("Accept-Encoding");
}
