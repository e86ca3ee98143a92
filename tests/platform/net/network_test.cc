int placeholder_network_test = 0;
