int placeholder_ops_test = 0;
