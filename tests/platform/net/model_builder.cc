int placeholder_model_builder = 0;
