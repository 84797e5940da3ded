if(geo_shadow_catcher!=0&&(o.x<0.5||o.y<0.5||o.x>=geo_source_size.x+0.5||o.y>=geo_source_size.y+0.5)){gl_FragColor=catch_shadow(vec3(o.xy,0.0));return;}
  
