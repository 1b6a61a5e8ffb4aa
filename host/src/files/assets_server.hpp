// Managed state of the local assets HTTP server.
#pragma once

#include <boost/asio/any_io_executor.hpp>

namespace pondle::files {

class AssetsServerState {
public:
    explicit AssetsServerState(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}
    boost::asio::any_io_executor executor() const { return executor_; }

private:
    boost::asio::any_io_executor executor_;
};

}  // namespace pondle::files
