
  if(surface_pass!=0){
    float d=INF;
    vec3 n;
    vec2 id=ray_vs_world(o,dir,d,n);
    if(is_map(id.y)&&!is_n_zero(n)){
      vec3 p=o+dir*d;
      float t=source_height((p.z-appearance_height.x)/max(appearance_height.y,1e-12));
      gl_FragColor=vec4(clamp(t,0.0,1.0),1.0,clamp((p.xy-appearance_origin)/max(appearance_extent-1.0,vec2(1.0)),0.0,1.0));
    }else{
      gl_FragColor=vec4(0.0);
    }
    return;
  }
